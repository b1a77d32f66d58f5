// A shared library opened while the program runs, for code the program does without until it first needs it.
#pragma once

#include <string>
#include <string_view>

namespace halvane::process {

// The file name the system gives version `major` of the library `base` ("avcodec"): "libavcodec.so.59" on Linux,
// "libavcodec.59.dylib" on macOS, "avcodec-59.dll" on Windows.
std::string shared_library_file(std::string_view base, int major);

// One library, opened by name when made and closed when destroyed (unless kept).
class SharedLibrary {
 public:
  // Opens `name` with every symbol resolved at once and none shared with later libraries (on Windows, looked for
  // beside the program and in the system's folders, not in the working folder). When it cannot be opened the
  // object is empty and failure() says why, in the system's words.
  explicit SharedLibrary(std::string name);
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool is_open() const noexcept { return handle_ != nullptr; }
  const std::string& name() const noexcept { return name_; }
  const std::string& failure() const noexcept { return failure_; }
  // The address of the exported `symbol`, null when there is none.
  void* symbol(const char* symbol) const;
  // Keeps the library loaded for the rest of the process: the destructor no longer closes it.
  void keep() noexcept;

 private:
  std::string name_;
  std::string failure_;
  void* handle_ = nullptr;
  bool kept_ = false;
};

}  // namespace halvane::process
