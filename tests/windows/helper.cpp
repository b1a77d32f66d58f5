// A small program the Windows checks start: it prints what they read, exits as told, sleeps past the runner's
// limit, or holds the hub's byte lock until it is told to let go.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "halvane_agent/platform/windows.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "print-bad") {
    std::fwrite(
        "a\xff"
        "b",
        1, 3, stdout);
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2]) * 1000));
    return 0;
  }
  if (mode == "chatty") {
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 32; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
    std::fputs("done", stdout);
    return 0;
  }
  if (mode == "hold-lock") {
    const std::filesystem::path lock = argv[2];
    const int descriptor = ::_open(lock.string().c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    ::_lseek(descriptor, 10, SEEK_SET);  // the lock is on the first byte wherever the position was
    halvane_agent::platform::WindowsPlatform().lock_exclusive(descriptor);
    std::ofstream(lock.string() + ".locked") << "locked";
    while (!std::filesystem::exists(lock.string() + ".release")) ::Sleep(20);
    return 0;
  }
  return 2;
}
