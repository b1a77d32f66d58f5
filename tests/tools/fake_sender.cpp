// A stand-in for the AirPlay sender program, for the hub's start check: started as `fake_sender MODE [ARG] --check`
// (through a small script the test writes at the sender's path), it
//   exit N       ends at once with status N;
//   hang FILE    writes its process id to FILE and then sleeps for good;
//   report FILE  writes to FILE what it was started with (its arguments, the descriptors it holds, where its
//                standard input leads, SIGPIPE's disposition, its working directory), then writes a megabyte to
//                each of standard output and standard error and ends with status 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

void flood(int fd) {
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) {
    std::size_t sent = 0;
    while (sent < block.size()) {
      const ssize_t written = ::write(fd, block.data() + sent, block.size() - sent);
      if (written <= 0) return;
      sent += static_cast<std::size_t>(written);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "exit") return std::atoi(args[1].c_str());
  if (args.size() >= 2 && args[0] == "hang") {
    std::ofstream(args[1]) << ::getpid() << "\n";
    for (;;) ::pause();
  }
  if (args.size() >= 2 && args[0] == "report") {
    // Gathered first and written after, so that the report's own file is not among the descriptors listed.
    std::ostringstream out;
    out << "args";
    for (std::size_t i = 2; i < args.size(); ++i) out << " " << args[i];
    out << "\nfds";
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(fds);
      while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        out << " " << entry->d_name;
      }
      ::closedir(fds);
    }
    out << "\nstdin " << link_target("/proc/self/fd/0");
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    out << "\nsigpipe " << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed");
    out << "\ncwd " << link_target("/proc/self/cwd") << "\n";
    std::ofstream(args[1]) << out.str();
    flood(STDOUT_FILENO);
    flood(STDERR_FILENO);
    return 0;
  }
  return 64;
}
