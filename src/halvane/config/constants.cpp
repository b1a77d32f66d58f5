/*
 * Turns a list of configuration problems into one printable text, appended in list order; an empty
 * list still gives the heading line, with 0 problems.
 */
#include "halvane/config/constants.h"

namespace halvane::config {

std::string startup_block(std::string_view program, const std::vector<ConfigProblem>& problems) {
  std::string block(program);
  block += ": configuration invalid - " + std::to_string(problems.size()) + " problem(s), not starting";
  for (const auto& problem : problems) {
    block += "\n\n  name:    " + problem.name;
    block += "\n  problem: " + problem.problem;
    block += "\n  status:  " + problem.status;
    block += "\n  fix:     " + problem.fix;
  }
  return block;
}

}  // namespace halvane::config
