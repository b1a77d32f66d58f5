/*
 * Two ways of writing share one ending here: complete() takes an open staging file through fill,
 * sync, checked close and replacement, and cleans up if a step throws. write_durably() does it all
 * in one call, while ReservedWrite takes the disk space in its constructor and passes the real
 * bytes to the same ending in commit(). Both readers loop through read_to_end() and differ in how
 * they open and in their cap.
 */
#include "halvane/fs/durable.h"

#include <algorithm>
#include <utility>

#include "halvane/fs/files.h"
#include "halvane/fs/native.h"

namespace halvane::fs {
namespace {

std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  // A bare name such as "state" has an empty parent, which can't be opened as a directory, so "."
  // stands in for it.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string read_to_end(const Descriptor& file, std::size_t most, const std::filesystem::path& path) {
  std::string content;
  char buffer[8192];
  while (content.size() < most) {
    // The smaller size keeps the cap exact: with `most` 10001, the first read asks for at most
    // 8192 bytes and, if that is filled, the next for 1809.
    const std::size_t got = read_some(file, buffer, std::min(sizeof buffer, most - content.size()), path);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

// Fills the staging file with `fill`, syncs (when `synced`) and closes it, then calls `replace(staging, target)`
// (replace_durably by default). Whatever stops it (a failure or a cancellation), the half-made staging file does
// not stay.
template <class Fill>
void complete(Descriptor& file, const std::filesystem::path& staging, const std::filesystem::path& target,
              const Replace& replace, Fill&& fill, bool synced = true) {
  try {
    fill();
    if (synced) sync_file(file.get(), staging);
    // Checked before the replacement, so a failed close leaves the target alone. It gives the
    // number up first, so the reset() below can't close it twice.
    file.close(staging);
    if (replace) {
      replace(staging, target);
    } else {
      replace_durably(staging, target);
    }
  } catch (...) {
    file.reset();
    native::remove_quietly(staging);
    throw;
  }
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".new");
}

void replace_durably(const std::filesystem::path& source, const std::filesystem::path& target,
                     const SyncDirectory& sync) {
  rename_over(source, target);
  native::settle_rename(target);
  if (sync) {
    sync(directory_of(target));
  } else {
    sync_directory(directory_of(target));
  }
}

void finish_staged(Descriptor& file, const std::filesystem::path& staging, const std::filesystem::path& target,
                   std::string_view bytes, const Replace& replace, bool synced) {
  complete(
      file, staging, target, replace, [&] { write_all(file.get(), bytes, staging); }, synced);
}

void write_durably(const std::filesystem::path& target, std::string_view bytes, const Replace& replace) {
  const std::filesystem::path staging = staging_path(target);
  native::remove_freeing_name(staging);
  Descriptor file = create_exclusive(staging);
  finish_staged(file, staging, target, bytes, replace);
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  const Descriptor file = native::open_reading_if_exists(path);
  if (!file.valid()) return std::nullopt;
  return read_to_end(file, std::string::npos, path);
}

NotRegularFileError::NotRegularFileError(const std::filesystem::path& path, std::source_location where)
    : OSError("'" + path.string() + "' is not a regular file", where) {}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  const Descriptor file = native::open_small_file(path);
  if (!file.valid()) return std::nullopt;
  return read_to_end(file, limit + 1, path);
}

// `staging_` is built from `target_`, since `target` has been moved from; this relies on `target_`
// being declared first.
ReservedWrite::ReservedWrite(std::filesystem::path target, std::size_t size)
    : target_(std::move(target)), staging_(staging_path(target_)) {
  native::remove_freeing_name(staging_);
  file_ = create_exclusive(staging_);
  try {
    write_all(file_.get(), std::string(size, ' '), staging_);
    sync_file(file_.get(), staging_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the clean-up is done here.
    release();
    throw;
  }
}

ReservedWrite::~ReservedWrite() { release(); }

bool ReservedWrite::still_ours() const noexcept { return native::names_file(file_, staging_); }

void ReservedWrite::release() noexcept {
  if (!file_.valid()) return;
  // Checked while the file is still open, since its identity could pass to another file once
  // closed.
  if (still_ours()) native::remove_quietly(staging_);
  file_.reset();
}

void ReservedWrite::commit(std::string_view bytes, const Replace& replace) {
  if (!file_.valid() || !still_ours()) {
    release();
    write_durably(target_, bytes, replace);
    return;
  }
  complete(file_, staging_, target_, replace, [&] {
    // The fill left the position at the end; without this the bytes would land after the spaces.
    native::rewind(file_, staging_);
    write_all(file_.get(), bytes, staging_);
    // With 4096 reserved and 900 written, this cuts the 3196 spaces left over.
    native::resize(file_, bytes.size(), staging_);
  });
}

}  // namespace halvane::fs
