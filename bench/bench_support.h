// Small helpers the benchmark programs share: deterministic hexadecimal text, and a scratch directory on the
// storage chosen by $HALVANE_BENCH_DIR (else the system's temporary directory).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane::bench {

inline std::string hex(std::mt19937_64& random, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += HEX[random() & 0xF];
  return out;
}

// A new directory named after `name`; the caller removes it.
inline std::filesystem::path bench_dir(std::string_view name) {
  const char* chosen = std::getenv("HALVANE_BENCH_DIR");
  std::filesystem::path base = chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory under " + base.string());
  return pattern;
}

}  // namespace halvane::bench
