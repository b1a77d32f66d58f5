#include "support/test_signing.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvane::test {

namespace {

std::string key_file(const char* name) {
  std::string path = HALVANE_SOURCE_DIR;
  path.append("/tests/keys/").append(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the test key file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string test_seed_b64() {
  static const std::string seed = key_file("server_test.seed");
  return seed;
}

std::string test_public_b64() {
  static const std::string key = key_file("server_test.pub");
  return key;
}

std::string sign_with_test_key(const json::Json& payload, const signing::Purpose& purpose) {
  return signing::sign(test_seed_b64(), payload, purpose);
}

}  // namespace halvane::test
