// The mDNS speakers peer (tests/peers/mdns_speakers.js, on the npm multicast-dns package) run for one test: it
// answers on the test network namespace's loopback (198.18.0.1) for the devices the JSON configuration lists,
// and is killed when the object goes. The suite's shards share the namespace, so every test gives its devices
// names and identities of its own (see unique_tag) and looks only at those.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvane/net/address.h"
#include "halvane/net/mdns_querier.h"
#include "halvane/process/process.h"

namespace halvane::tests {

// Six hex digits that tell this test process's devices from another shard's.
inline std::string unique_tag() {
  std::ostringstream out;
  out << std::hex << ((static_cast<unsigned>(::getpid()) * 2654435761u) & 0xFFFFFFu);
  std::string tag = out.str();
  return std::string(6 - tag.size(), '0') + tag;
}

// Where the queriers of these tests ask: the namespace's own address on the loopback.
inline net::mdns::QueryOptions namespace_only() {
  net::mdns::QueryOptions options;
  options.interfaces = {*net::Address::parse("198.18.0.1")};
  return options;
}

class MdnsSpeakers {
 public:
  explicit MdnsSpeakers(const nlohmann::json& config) {
    ready_ = std::filesystem::temp_directory_path() /
             ("halvane-mdns-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
    std::filesystem::remove(ready_);
    child_.emplace(process::Command{
        node(), {std::string(HALVANE_SOURCE_DIR) + "/tests/peers/mdns_speakers.js", config.dump(), ready_.string()}});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(ready_) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(ready_)) ADD_FAILURE() << "the mDNS peer did not start (is node_modules there?)";
  }
  ~MdnsSpeakers() {
    child_.reset();
    std::filesystem::remove(ready_);
  }
  MdnsSpeakers(const MdnsSpeakers&) = delete;
  MdnsSpeakers& operator=(const MdnsSpeakers&) = delete;

 private:
  static int& count() {
    static int made = 0;
    return made;
  }
  static std::string node() {
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
      const auto candidate = std::filesystem::path(directory) / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "/usr/bin/node";
  }

  std::filesystem::path ready_;
  std::optional<process::Child> child_;
};

}  // namespace halvane::tests
