// The Windows form of the process layer, checked where only Windows (or wine) can answer: children started with
// their own environment and exactly their arguments, their pipes read and written on the event loop, their end
// awaited there, and a child's whole tree ended through its job. Built only for Windows; the program is its own
// child: started with a mode as its first argument it plays the child's part instead of running the checks.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "halvane/async/async.h"
#include "halvane/async/async_templates.h"
#include "halvane/process/pipe_writer.h"
#include "halvane/process/process.h"
#include "halvane/process/windows_text.h"
#include "halvane/process/shared_library.h"

namespace {

namespace process = halvane::process;
namespace async = halvane::async;

std::string self_path() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return process::narrow(std::wstring_view(path, length));
}

// ---- The child's part ---------------------------------------------------------------------------------------
int play_child(const std::vector<std::string>& words) {
  // Line feeds as they are, as the hub's own output is.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  const std::string& mode = words.at(0);
  if (mode == "lines") {
    std::fputs("out one\nout two\n", stdout);
    std::fputs("err one\n", stderr);
    return 3;
  }
  if (mode == "echo") {
    char line[256] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::fputs(line, stdout);
    return 0;
  }
  if (mode == "env") {
    const char* check = std::getenv("HALVANE_CHECK");
    std::printf("%s %s\n", check != nullptr ? check : "(none)", std::getenv("PATH") != nullptr ? "path" : "no-path");
    return 0;
  }
  if (mode == "argv") {
    for (std::size_t at = 1; at < words.size(); ++at) std::printf("[%s]\n", words[at].c_str());
    return 0;
  }
  if (mode == "tree") {
    // A grandchild started the plain way: it lands in our job without asking.
    std::wstring line = L"\"" + process::wide(self_path()) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      return 1;
    }
    std::printf("%lu\n", info.dwProcessId);
    std::fflush(stdout);
    ::Sleep(60000);
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(60000);
    return 0;
  }
  return 2;
}

// ---- The checks -----------------------------------------------------------------------------------------------
struct ChildRun {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::optional<int> status;
};

// Starts `spawn`, writes `input` to it when given, reads both streams to their ends and awaits the end.
ChildRun run(process::Spawn spawn, std::optional<std::string> input = std::nullopt) {
  halvane::async::Loop loop;
  ChildRun result;
  async::run_until_complete(loop, [&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<process::InputPipe> pipe;
    if (input) {
      pipe = process::make_input_pipe();
      spawn.in = process::Redirect::from(pipe->child_end.get());
    }
    process::LoopChild child(executor, spawn);
    if (pipe) {
      pipe->child_end = halvane::fs::Descriptor();
      process::PipeWriter writer(executor, std::move(pipe->our_end));
      EXPECT_TRUE(co_await writer.write_all(*input));
      writer.close();
    }
    co_await process::pump_lines(child.take_out(), [&](std::string line) { result.out.push_back(line); });
    co_await process::pump_lines(child.take_err(), [&](std::string line) { result.err.push_back(line); });
    EXPECT_TRUE(co_await child.wait_for(10.0));
    result.status = child.status();
  }());
  return result;
}

process::Spawn of(std::vector<std::string> words) {
  words.insert(words.begin(), self_path());
  process::Spawn spawn;
  spawn.argv = std::move(words);
  return spawn;
}

bool process_gone_within(DWORD pid, DWORD milliseconds) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

void end_process(DWORD pid) {
  if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
}

TEST(WindowsProcess, BothStreamsComeAsLinesAndTheExitCodeIsTheStatus) {
  const ChildRun done = run(of({"lines"}));
  EXPECT_EQ(done.out, (std::vector<std::string>{"out one", "out two"}));
  EXPECT_EQ(done.err, (std::vector<std::string>{"err one"}));
  EXPECT_EQ(done.status, 3);
}

TEST(WindowsProcess, WhatThePipeWriterWritesIsTheChildsInput) {
  EXPECT_EQ(run(of({"echo"}), "through the pipe\n").out, (std::vector<std::string>{"through the pipe"}));
}

TEST(WindowsProcess, TheChildGetsExactlyTheEnvironmentGivenOrOursWhenNone) {
  auto given = of({"env"});
  given.environment = std::vector<std::string>{"HALVANE_CHECK=given", "SYSTEMROOT=C:\\windows"};
  EXPECT_EQ(run(given).out, (std::vector<std::string>{"given no-path"}));
  ::SetEnvironmentVariableW(L"HALVANE_CHECK", L"inherited");
  EXPECT_EQ(run(of({"env"})).out, (std::vector<std::string>{"inherited path"}));
  ::SetEnvironmentVariableW(L"HALVANE_CHECK", nullptr);
}

TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> words{"two words", "quote\"inside", "trailing\\", "back\\\\slashes\\\"", "", "é"};
  std::vector<std::string> argv{"argv"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::string> expected;
  for (const auto& word : words) expected.push_back("[" + word + "]");
  EXPECT_EQ(run(of(argv)).out, expected);
}

TEST(WindowsProcess, AMissingProgramIsFileNotFound) {
  halvane::async::Loop loop;
  for (const std::string& name : {std::string("halvane-no-such-program"), std::string("C:\\halvane\\absent.exe")}) {
    try {
      process::Spawn spawn;
      spawn.argv = {name};
      process::LoopChild child(loop.get_executor(), spawn);
      ADD_FAILURE() << name << " started";
    } catch (const halvane::fs::SystemError& error) {
      EXPECT_EQ(error.kind(), "FileNotFoundError") << name;
    }
  }
}

// The system's word for a file it cannot load is the errno the file steps use too, and the program is named.
TEST(WindowsProcess, AFileThatIsNoProgramIsNamedAsOne) {
  const auto file = std::filesystem::temp_directory_path() / "halvane-not-a-program.exe";
  std::ofstream(file) << "plain text, not a program\n";
  halvane::async::Loop loop;
  try {
    process::Spawn spawn;
    spawn.argv = {process::narrow(file.wstring())};
    process::LoopChild child(loop.get_executor(), spawn);
    ADD_FAILURE() << "a text file started";
  } catch (const halvane::fs::SystemError& error) {
    EXPECT_EQ(error.error_number(), ENOEXEC) << error.what();
    EXPECT_NE(std::string(error.what()).find("halvane-not-a-program.exe"), std::string::npos) << error.what();
  }
  std::filesystem::remove(file);
}

// A bare name is looked for in each folder of the search path as it is and with ".exe"; only files count.
TEST(WindowsProcess, AProgramIsFoundOnThePathByItsExeName) {
  const auto dir = std::filesystem::temp_directory_path() / "halvane-search";
  std::filesystem::create_directories(dir / "tool");
  std::ofstream(dir / "tool.exe") << "MZ";
  const std::string folder = process::narrow(dir.wstring());
  EXPECT_EQ(process::find_on_path("tool", ";" + folder), dir / "tool.exe");
  EXPECT_EQ(process::find_on_path("tool", ""), std::nullopt);
  EXPECT_EQ(process::find_on_path(folder + "\\tool", folder), std::nullopt);  // holds a folder: not looked for
  std::filesystem::remove_all(dir);
}

TEST(WindowsProcess, KillingTheGroupEndsTheChildAndWhatItStarted) {
  halvane::async::Loop loop;
  async::run_until_complete(loop, [&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto spawn = of({"tree"});
    spawn.process_group = 0;
    process::LoopChild child(executor, spawn);
    std::vector<std::string> out;
    auto reading = async::Task::spawn(
        executor, "out",
        [&, stream = std::make_shared<halvane::fs::Descriptor>(child.take_out())]() -> async::Awaitable<void> {
          co_await process::pump_lines(std::move(*stream), [&](std::string line) { out.push_back(line); });
        });
    for (int tries = 0; out.empty() && tries < 100; ++tries) co_await async::sleep(0.05);
    EXPECT_EQ(out.size(), 1U);
    const DWORD grandchild = out.empty() ? 0 : static_cast<DWORD>(std::stoul(out.front()));
    EXPECT_FALSE(child.ended());
    process::kill_group(child.pid());
    EXPECT_TRUE(co_await child.wait_for(10.0));
    co_await reading.join();
    EXPECT_TRUE(grandchild != 0 && process_gone_within(grandchild, 5000));
  }());
}

TEST(WindowsProcess, AChildStillRunningWhenItsOwnerGoesTakesItsTreeWithIt) {
  halvane::async::Loop loop;
  async::run_until_complete(loop, [&]() -> async::Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    DWORD grandchild = 0;
    std::string first;
    std::optional<async::Task> reading;
    {
      process::LoopChild child(executor, of({"tree"}));
      reading = async::Task::spawn(
          executor, "out",
          [&, stream = std::make_shared<halvane::fs::Descriptor>(child.take_out())]() -> async::Awaitable<void> {
            co_await process::pump_lines(std::move(*stream), [&](std::string line) { first = line; });
          });
      for (int tries = 0; first.empty() && tries < 100; ++tries) co_await async::sleep(0.05);
      grandchild = first.empty() ? 0 : static_cast<DWORD>(std::stoul(first));
      child.kill();
      EXPECT_TRUE(co_await child.wait_for(10.0));
      EXPECT_EQ(child.status(), -9);  // killed, as a POSIX child killed with SIGKILL reports
      // Only the child was killed: what it started runs on until the owner lets go of the job.
      EXPECT_FALSE(grandchild == 0 || process_gone_within(grandchild, 0));
    }
    const bool gone = grandchild != 0 && process_gone_within(grandchild, 5000);
    if (!gone) end_process(grandchild);  // so that its end of the pipe closes and the reading ends
    EXPECT_TRUE(gone);
    co_await reading->join();
  }());
}

TEST(WindowsProcess, ABlockingRunPastItsLimitIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(process::run_dropping_output({.program = self_path(), .arguments = {"sleep"}}, std::chrono::seconds(1)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(process::run_dropping_output({.program = self_path(), .arguments = {"lines"}}, std::chrono::seconds(10)),
            (process::Ending{.exit_status = 3, .signal = std::nullopt}));
}

TEST(WindowsProcess, ABlockingRunKeepsItsStandardOutputAlone) {
  EXPECT_EQ(process::run_reading_output({.program = self_path(), .arguments = {"lines"}}, std::chrono::seconds(10)),
            (process::RunOutput{{.exit_status = 3, .signal = std::nullopt}, "out one\nout two\n"}));
  EXPECT_EQ(process::run_reading_output({.program = self_path(), .arguments = {"sleep"}}, std::chrono::seconds(1)),
            std::nullopt);
}

TEST(WindowsProcess, LibrariesOpenByFileNameAndSayWhyNot) {
  const process::SharedLibrary kernel32("kernel32.dll");
  EXPECT_NE(kernel32.symbol("GetTickCount64"), nullptr);
  EXPECT_EQ(kernel32.symbol("halvane_absent"), nullptr);
  const process::SharedLibrary missing(process::shared_library_file("halvane-absent", 1));
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.failure().rfind("halvane-absent-1.dll: ", 0), 0U) << missing.failure();
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments as Windows gave them, in UTF-8: the C runtime's narrow argv is in the code page.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> words;
  for (int at = 1; at < count; ++at) words.push_back(process::narrow(wide[at]));
  ::LocalFree(wide);
  if (!words.empty() && words.front().rfind("--", 0) != 0) return play_child(words);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
