// A stand-in for one of the system's own commands (w32tm, route, netsh), copied into the system folder under that
// command's name by the checks: it writes the words it was given, one a line, to <name>.args beside itself, then
// prints <name>.out from there and exits 0, or exits 1 when there is no such file, as a failing command would.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  wchar_t own[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::filesystem::path self(std::wstring(own, length));
  const std::filesystem::path beside = self.parent_path() / self.stem();
  {
    std::ofstream args(beside.string() + ".args", std::ios::binary);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
  }
  std::ifstream answer(beside.string() + ".out", std::ios::binary);
  if (!answer) return 1;
  std::ostringstream text;
  text << answer.rdbuf();
  std::cout << text.str();  // a text stream: line feeds go out as CR LF, as the real commands write them
  return 0;
}
