// The records of cached sounds (the audio table): where each sound's file is, its size and when it was last used.
#include <utility>

#include "halvane_agent/store/core.h"

namespace halvane_agent::store {

namespace {

constexpr std::string_view PUT_AUDIO =
    "INSERT INTO audio (sha256, path, bytes, last_used) VALUES (?, ?, ?, ?) ON CONFLICT (sha256) DO UPDATE SET "
    "path = excluded.path, bytes = excluded.bytes, last_used = excluded.last_used";
// A sound's whole record, as audio_file reads it.
constexpr std::string_view AUDIO_ROW = "SELECT sha256, path, bytes, last_used FROM audio ";
constexpr std::string_view GET_AUDIO = rows_where<AUDIO_ROW, "WHERE sha256 = ?">;
constexpr std::string_view TOUCH_AUDIO = "UPDATE audio SET last_used = ? WHERE sha256 = ?";
constexpr std::string_view FORGET_AUDIO = "DELETE FROM audio WHERE sha256 = ?";
constexpr std::string_view UNUSED_AUDIO = rows_where<AUDIO_ROW, "WHERE last_used < ?">;

AudioFile audio_file(const Row& row) {
  expect_columns(row, 4);
  AudioFile file;
  file.sha256 = text(row[0], "sha256");
  file.path = std::filesystem::path(text(row[1], "path"));
  file.bytes = whole_number(row[2], "bytes");
  file.last_used = instant(row[3]);
  return file;
}

}  // namespace

Awaitable<void> Store::put_audio(std::string sha256, std::filesystem::path path, std::int64_t size, Instant now) {
  co_await execute(require(core_), PUT_AUDIO, params(std::move(sha256), path.string(), size, instant_text(now)));
}

Awaitable<std::optional<AudioFile>> Store::audio(std::string sha256) {
  const Way none;  // the background's weight
  co_return co_await audio(std::move(sha256), none);
}

Awaitable<std::optional<AudioFile>> Store::audio(std::string sha256, const Way& way) {
  auto file = [](std::vector<Row> rows) {
    return rows.empty() ? std::nullopt : std::optional<AudioFile>(audio_file(rows.front()));
  };
  co_return co_await fetch(require(core_), GET_AUDIO, params(std::move(sha256)), std::move(file), way.weight());
}

Awaitable<std::vector<std::optional<AudioFile>>> Store::audio_files(std::vector<std::string> sha256s) {
  auto work = [sha256s = std::move(sha256s)](Connection& connection) {
    std::vector<std::optional<AudioFile>> found;
    found.reserve(sha256s.size());
    for (const std::string& sha256 : sha256s) {
      const auto rows = connection.fetch(GET_AUDIO, params(sha256));
      found.push_back(rows.empty() ? std::nullopt : std::optional<AudioFile>(audio_file(rows.front())));
    }
    return found;
  };
  co_return co_await run(require(core_), std::move(work));
}

Awaitable<void> Store::touch_audio(std::vector<std::string> sha256s, Instant now) {
  const std::string used = instant_text(now);
  std::vector<Params> pairs;
  pairs.reserve(sha256s.size());
  for (std::string& sha256 : sha256s) pairs.push_back(params(used, std::move(sha256)));
  co_await execute_each(require(core_), TOUCH_AUDIO, std::move(pairs));
}

Awaitable<void> Store::forget_audio(std::string sha256) {
  co_await execute(require(core_), FORGET_AUDIO, params(std::move(sha256)));
}

Awaitable<std::vector<AudioFile>> Store::audio_unused_since(Instant cutoff) {
  co_return co_await fetch(require(core_), UNUSED_AUDIO, params(instant_text(cutoff)),
                           [](std::vector<Row> rows) { return records(rows, &audio_file); });
}

}  // namespace halvane_agent::store
