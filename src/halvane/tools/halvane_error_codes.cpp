// halvane-error-codes: renders docs/error-codes.md from the documentation comments of ErrorCode (--write PATH)
// or checks that the document still matches them (--check PATH). The header's text is built into the program,
// so it reads exactly the enum it was built with.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/errors.h"
#include "halvane/server/error_code_page.h"

namespace halvane::tools {
// Made by the build from src/halvane/errors.h.
std::string_view error_code_header();
}  // namespace halvane::tools

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  halvane::server::EnumSource source{halvane::tools::error_code_header(), {}};
  source.members.assign(halvane::ERROR_CODE_NAMES.begin(), halvane::ERROR_CODE_NAMES.end());
  const int status = halvane::server::error_codes_main(args, source, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
