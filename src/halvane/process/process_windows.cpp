// Children on Windows: CreateProcessW with an explicit environment block and only the three standard handles
// passed, started suspended and put in a job object before they run a single instruction, so that nothing they
// start escapes the job; the job ends them and all of theirs when its last handle closes, which is ours at the
// latest when this process ends, however it ends. The event loop awaits a child's end through its process handle.
// Also the loop's stream over a pipe end and this process's environment.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwchar>
#include <map>
#include <mutex>
#include <utility>

#include "halvane/process/handles_windows.h"
#include "halvane/process/loop_child.h"
#include "halvane/process/process.h"
#include "halvane/process/stream.h"

namespace halvane::process {

namespace asio = boost::asio;
using fs::Handle;
using detail::raise_last_error;

namespace {

// What a POSIX child killed with SIGKILL reports, kept so that callers read a kill the same everywhere.
constexpr int KILL_SIGNAL = 9;
// The exit code a child we end is given.
constexpr UINT KILLED_EXIT_CODE = 128 + KILL_SIGNAL;

using Job = std::shared_ptr<Handle>;

// A job that ends everything in it once its last handle closes.
Job new_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) raise_last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    raise_last_error();
  }
  return std::make_shared<Handle>(std::move(job));
}

// The jobs that stand for process groups, by the process id of the child that leads each, for as long as a child
// of the group is ours.
std::mutex process_groups_mutex;
std::map<int, std::weak_ptr<Handle>> process_groups;

Job group_job(int leader) {
  const std::lock_guard lock(process_groups_mutex);
  const auto found = process_groups.find(leader);
  return found == process_groups.end() ? nullptr : found->second.lock();
}

void register_group(int leader, const Job& job) {
  const std::lock_guard lock(process_groups_mutex);
  std::erase_if(process_groups, [](const auto& entry) { return entry.second.expired(); });
  process_groups[leader] = job;
}

// The block CreateProcessW takes: each entry and its terminating null, sorted by name without regard to case as
// Windows keeps its own, then one more null.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> sorted;
  for (const std::string& entry : entries) sorted.push_back(detail::wide(entry));
  // A name may itself begin with "=" (the current folder of each drive), so the name ends at the next one.
  const auto name_of = [](const std::wstring& entry) {
    return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const std::wstring& left, const std::wstring& right) {
    const auto a = name_of(left);
    const auto b = name_of(right);
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : sorted) {
    block += entry;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

Handle open_null_device() {
  const HANDLE device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) raise_last_error(L"NUL");
  return Handle(device);
}

struct Started {
  Handle process;
  Job job;
  int pid = -1;
};

// Starts `program` with `argv` (its own name first) and `streams` as its standard input, output and error (ours
// stay ours), in a job: a new one unless it joins the group of an earlier child.
Started start(const std::wstring& program, const std::vector<std::wstring>& argv, const std::array<HANDLE, 3>& streams,
              const std::optional<std::vector<std::string>>& environment, std::optional<int> process_group) {
  Started started;
  if (process_group && *process_group > 0) {
    started.job = group_job(*process_group);
    if (!started.job) fs::raise_system_error(ESRCH);
  } else {
    started.job = new_job();
  }
  // Only these three pass to the child, not whatever else happens to be inheritable at that moment.
  std::array<Handle, 3> passed;
  std::array<HANDLE, 3> listed{};
  for (std::size_t at = 0; at < streams.size(); ++at) {
    if (streams[at] == nullptr) fs::raise_system_error(EBADF);
    passed[at] = detail::duplicate(streams[at], true);
    listed[at] = passed[at].get();
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) raise_last_error();
  const bool listed_ok = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed.data(),
                                                     sizeof(HANDLE) * listed.size(), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = listed[0];
  startup.StartupInfo.hStdOutput = listed[1];
  startup.StartupInfo.hStdError = listed[2];
  startup.lpAttributeList = attributes;

  std::wstring line = windows_command_line(argv);
  std::wstring block = environment_block(environment ? *environment : environment_entries());
  // No console of its own: its streams are the handles given, and a Ctrl+C meant for the hub does not reach it.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  const BOOL created = listed_ok && ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                                     block.data(), nullptr, &startup.StartupInfo, &info);
  const DWORD failure = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) {
    const int number = fs::errno_of_windows_error(failure);
    fs::raise_system_error(number, number == ENOENT || number == EACCES || number == ENOEXEC ? program : L"");
  }
  started.process = Handle(info.hProcess);
  const Handle thread(info.hThread);
  if (!::AssignProcessToJobObject(started.job->get(), started.process.get()) || ::ResumeThread(thread.get()) == -1U) {
    const DWORD refused = ::GetLastError();
    ::TerminateProcess(started.process.get(), KILLED_EXIT_CODE);
    ::WaitForSingleObject(started.process.get(), INFINITE);
    fs::raise_system_error(fs::errno_of_windows_error(refused));
  }
  started.pid = static_cast<int>(info.dwProcessId);
  if (process_group && *process_group == 0) register_group(started.pid, started.job);
  return started;
}

}  // namespace

// One blocking child's process and its job.
class detail::ChildEnd {
 public:
  explicit ChildEnd(Started started) : started_(std::move(started)) {}
  // A child still running is ended with its job, and awaited.
  ~ChildEnd() {
    if (!ended()) kill();
  }
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  bool ended() const { return ::WaitForSingleObject(started_.process.get(), 0) == WAIT_OBJECT_0; }

  // How it ended, once it has within `limit`; null while it runs.
  std::optional<Ending> wait(DWORD limit) const {
    if (::WaitForSingleObject(started_.process.get(), limit) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(started_.process.get(), &code);
    return Ending{.exit_status = static_cast<int>(code), .signal = std::nullopt};
  }

  // Ends it and everything it started, and waits for its end.
  void kill() noexcept {
    end();
    ::WaitForSingleObject(started_.process.get(), INFINITE);
  }
  // The same without the wait.
  void end() noexcept { ::TerminateJobObject(started_.job->get(), KILLED_EXIT_CODE); }

  int pid() const noexcept { return started_.pid; }

 private:
  Started started_;
};

Child::Child(const Command& command) {
  const Handle null_device = open_null_device();
  const HANDLE device = null_device.get();
  // A plain pipe, read a little at a time as drain_until_ended looks at it; start() passes the child a copy of
  // its end, and ours of that end closes here, so the pipe ends once the child and all it started let go of it.
  Handle out_read;
  Handle out_write;
  if (!command.quiet) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) raise_last_error();
    out_read = Handle(read_end);
    out_write = Handle(write_end);
  }
  std::vector<std::wstring> argv{command.program.wstring()};
  for (const std::string& argument : command.arguments) argv.push_back(detail::wide(argument));
  const HANDLE out = command.quiet ? device : out_write.get();
  end_ = std::make_unique<detail::ChildEnd>(
      start(command.program.wstring(), argv, {device, out, device}, std::nullopt, std::nullopt));
  pid_ = end_->pid();
  if (!command.quiet) out_ = detail::descriptor_of(std::move(out_read), true);
}

Child::~Child() = default;  // the child's end ends a child still running

namespace {

// How often a blocking child's output pipe is looked at: an anonymous pipe cannot be awaited beside the process.
constexpr DWORD OUTPUT_LOOK_MS = 10;

// Moves what `pipe` holds now into `kept` (or drops it when none is given) without blocking; false once it is
// empty and every writer has let go of it, or it cannot be read.
bool take_waiting(HANDLE pipe, std::string* kept) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
    if (waiting == 0) return true;
    char read[4096];
    DWORD got = 0;
    if (!::ReadFile(pipe, read, std::min<DWORD>(waiting, sizeof read), &got, nullptr)) return false;
    if (kept != nullptr) kept->append(read, got);
  }
}

}  // namespace

std::optional<Ending> Child::drain_until_ended(time::Span limit, std::string* output) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = time::deadline_after(limit);
  for (;;) {
    if (out_.valid() && !take_waiting(detail::handle_of(out_.get()), output)) out_ = fs::Descriptor();
    if (ending_ && !out_.valid()) return ending_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    const auto pause = static_cast<DWORD>(std::min<long long>(left, OUTPUT_LOOK_MS));
    if (ending_) {
      ::Sleep(pause);
    } else {
      ending_ = end_->wait(pause);
    }
  }
}

void Child::kill() {
  if (ending_) return;
  end_->kill();
  ending_ = Ending{.exit_status = std::nullopt, .signal = KILL_SIGNAL};
}

void Child::terminate() {
  if (!ending_) end_->end();
}

namespace {

void settle(LoopChild::State& state) {
  DWORD code = 0;
  ::GetExitCodeProcess(state.process.get(), &code);
  state.status = state.killed ? -KILL_SIGNAL : static_cast<int>(code);
  state.ended.set();
}

void watch(const std::shared_ptr<LoopChild::State>& state) {
  state->watcher.async_wait([state](const boost::system::error_code& error) {
    if (error || state->status) return;
    settle(*state);
  });
}

HANDLE redirected(const Redirect& redirect, HANDLE null_device, detail::NativePipe& pipe) {
  switch (redirect.to) {
    case Redirect::To::null_device:
      return null_device;
    case Redirect::To::pipe:
      return pipe.theirs.get();
    case Redirect::To::descriptor:
      return detail::handle_of(redirect.descriptor);
  }
  return nullptr;
}

}  // namespace

LoopChild::LoopChild(async::Executor executor, const Spawn& spawn) {
  if (spawn.argv.empty()) fs::raise_system_error(ENOENT);
  const std::wstring program = detail::program_to_run(spawn.argv.front()).wstring();
  detail::NativePipe in_pipe;
  detail::NativePipe out_pipe;
  detail::NativePipe err_pipe;
  if (spawn.in.to == Redirect::To::pipe) in_pipe = detail::make_native_pipe(false);
  if (spawn.out.to == Redirect::To::pipe) out_pipe = detail::make_native_pipe(true);
  if (spawn.err.to == Redirect::To::pipe) err_pipe = detail::make_native_pipe(true);
  const Handle null_device = open_null_device();
  const std::array<HANDLE, 3> streams{redirected(spawn.in, null_device.get(), in_pipe),
                                      redirected(spawn.out, null_device.get(), out_pipe),
                                      redirected(spawn.err, null_device.get(), err_pipe)};
  std::vector<std::wstring> argv;
  for (const std::string& word : spawn.argv) argv.push_back(detail::wide(word));

  auto state = std::make_shared<State>(std::move(executor));
  Started started = start(program, argv, streams, spawn.environment, spawn.process_group);
  state->process = std::move(started.process);
  state->job = std::move(started.job);
  state->pid = started.pid;
  try {
    state->watcher.assign(detail::duplicate(state->process.get(), false).release());
    out_ = out_pipe.ours.valid() ? detail::descriptor_of(std::move(out_pipe.ours), true) : fs::Descriptor();
    err_ = err_pipe.ours.valid() ? detail::descriptor_of(std::move(err_pipe.ours), true) : fs::Descriptor();
  } catch (...) {
    ::TerminateJobObject(state->job->get(), KILLED_EXIT_CODE);
    ::WaitForSingleObject(state->process.get(), INFINITE);
    throw;
  }
  state_ = std::move(state);
  watch(state_);
}

LoopChild::~LoopChild() {
  if (!state_) return;
  if (!state_->status) {
    kill();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
    settle(*state_);
  }
  boost::system::error_code ignored;
  state_->watcher.cancel(ignored);
}

void LoopChild::kill() noexcept {
  // Refused once the process has ended, so a child that ended by itself keeps its own status.
  if (!state_->status && ::TerminateProcess(state_->process.get(), KILLED_EXIT_CODE)) state_->killed = true;
}

bool succeeds_in_child(const std::function<bool()>& job, time::Span) {
  try {
    return job();
  } catch (...) {
    return false;
  }
}

void kill_group(int process_group) noexcept {
  if (process_group <= 0) return;
  if (const Job job = group_job(process_group)) ::TerminateJobObject(job->get(), KILLED_EXIT_CODE);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  // Unset, it searches nothing; a PATH that grew between the two reads is taken as unset too.
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring search(size, L'\0');
  const DWORD length = size == 0 ? 0 : ::GetEnvironmentVariableW(L"PATH", search.data(), size);
  search.resize(length < size ? length : 0);
  return find_on_path(name, detail::narrow(search));
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(detail::narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

detail::Stream detail::own_stream(const async::Executor& executor, fs::Descriptor end,
                                  boost::system::error_code& error) {
  Stream stream(executor);
  const HANDLE handle = handle_of(end.get());
  if (handle == nullptr) {
    error = asio::error::bad_descriptor;
    return stream;
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    error.assign(static_cast<int>(::GetLastError()), boost::system::system_category());
    return stream;
  }
  stream.assign(copy, error);
  if (error) ::CloseHandle(copy);
  return stream;
}

}  // namespace halvane::process
