// What every system's form of the process layer shares: the blocking runs of a child, the program search,
// what a loop child answers from its state, the line splitter and the line pump over the loop's pipe stream.
#include "halvane/process/process.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "halvane/async/async.h"
#include "halvane/fs/files.h"
#include "halvane/process/loop_child.h"
#include "halvane/process/stream.h"
#include "halvane/process/windows_text.h"

namespace halvane::process {

namespace asio = boost::asio;

namespace {

// How each system writes its search path and names its programs. An empty entry of a POSIX search path is the
// working folder; Windows never searches the working folder for us.
#if defined(_WIN32)
constexpr char SEARCH_SEPARATOR = ';';
constexpr std::string_view FOLDER_MARKS = "/\\:";
constexpr std::string_view FOLDER_SEPARATOR = "\\";
constexpr bool EMPTY_ENTRY_IS_HERE = false;
constexpr std::array<std::string_view, 2> PROGRAM_SUFFIXES{"", ".exe"};
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(wide(text)); }
#else
constexpr char SEARCH_SEPARATOR = ':';
constexpr std::string_view FOLDER_MARKS = "/";
constexpr std::string_view FOLDER_SEPARATOR = "/";
constexpr bool EMPTY_ENTRY_IS_HERE = true;
constexpr std::array<std::string_view, 1> PROGRAM_SUFFIXES{""};
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(text); }
#endif

bool holds_folder(std::string_view name) { return name.find_first_of(FOLDER_MARKS) != std::string_view::npos; }

// The program `name` in `folder`, with each of the system's suffixes in turn: a file our real user may run.
std::optional<std::filesystem::path> program_in(const std::string& folder, std::string_view name) {
  for (const std::string_view suffix : PROGRAM_SUFFIXES) {
    const auto candidate = path_of(folder + std::string(FOLDER_SEPARATOR) + std::string(name) + std::string(suffix));
    std::error_code unseen;
    if (fs::may_execute_as_real_user(candidate) && !std::filesystem::is_directory(candidate, unseen)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search) {
  if (name.empty() || holds_folder(name)) return std::nullopt;
  for (;;) {
    const auto separator = search.find(SEARCH_SEPARATOR);
    std::string folder(search.substr(0, separator));
    if (folder.empty() && EMPTY_ENTRY_IS_HERE) folder = ".";
    if (!folder.empty()) {
      if (auto found = program_in(folder, name)) return found;
    }
    if (separator == std::string_view::npos) return std::nullopt;
    search.remove_prefix(separator + 1);
  }
}

std::filesystem::path detail::program_to_run(const std::string& name) {
  if (!name.empty() && holds_folder(name)) return path_of(name);
  if (auto found = find_on_path(name)) return std::move(*found);
  fs::raise_system_error(ENOENT, name);
}

std::optional<Ending> run_dropping_output(const Command& command, time::Span limit) {
  Child child(command);
  std::optional<Ending> ending = child.drain_until_ended(limit);
  if (!ending) child.kill();
  return ending;
}

std::optional<RunOutput> run_reading_output(const Command& command, time::Span limit) {
  Child child(command);
  std::string output;
  std::optional<Ending> ending = child.drain_until_ended(limit, &output);
  if (!ending) {
    child.kill();
    return std::nullopt;
  }
  return RunOutput{*ending, std::move(output)};
}

int LoopChild::pid() const noexcept { return state_->pid; }
fs::Descriptor LoopChild::take_out() { return std::move(out_); }
fs::Descriptor LoopChild::take_err() { return std::move(err_); }
bool LoopChild::ended() const { return state_->status.has_value(); }
std::optional<int> LoopChild::status() const { return state_->status; }

async::Awaitable<void> LoopChild::wait() {
  auto state = state_;
  co_await state->ended.wait();
}

async::Awaitable<bool> LoopChild::wait_for(double timeout_s) {
  auto state = state_;
  co_return co_await state->ended.wait_for(timeout_s);
}

async::Awaitable<void> LoopChild::wait_shielded() {
  auto state = state_;
  co_await async::wait_shielded(state->ended);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    if (skipping_) {
      if (feed != std::string_view::npos) skipping_ = false;
    } else if (partial_.size() + piece.size() > LINE_LIMIT) {
      // Too long to deliver: drop it through its line feed, however it arrives.
      partial_.clear();
      skipping_ = feed == std::string_view::npos;
    } else {
      partial_.append(piece);
      if (feed != std::string_view::npos) lines.push_back(std::exchange(partial_, {}));
    }
    if (feed == std::string_view::npos) break;
    bytes.remove_prefix(feed + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (skipping_ || partial_.empty()) return std::nullopt;
  return std::exchange(partial_, {});
}

async::Awaitable<void> pump_lines(fs::Descriptor stream, std::function<void(std::string)> on_line) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code failed;
  detail::Stream reader = detail::own_stream(executor, std::move(stream), failed);
  if (failed) co_return;
  LineSplitter splitter;
  std::array<char, 65536> buffer;
  for (;;) {
    async::throw_if_cancelled();
    auto [error, got] = co_await reader.async_read_some(asio::buffer(buffer), async::as_tuple_awaitable);
    if (error) {
      async::throw_if_cancelled(error);
      break;
    }
    for (auto& line : splitter.feed(std::string_view(buffer.data(), got))) on_line(std::move(line));
  }
  if (auto last = splitter.finish()) on_line(std::move(*last));
}

}  // namespace halvane::process
