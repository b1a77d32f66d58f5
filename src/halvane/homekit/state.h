// What the accessory keeps between runs, and the few values set at each start: its pairing identity (the
// device id controllers know it by and its long-term Ed25519 key pair), the controllers paired with it and
// their permissions, the configuration number and the hash of the database it was counted for. The file holds
// a secret key: it is written through the durable helper (owner-only from its first byte) and its content
// never reaches a log line or an exception text. The setup id and the pairing code come from the program at
// each start and are never stored.
//
// The loop changes it while workers persist it, so every member is read and written under one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvane/homekit/bytes.h"

namespace halvane::homekit {

struct PairedController {
  Bytes public_key;  // Ed25519, 32 bytes
  bool admin = false;
  bool operator==(const PairedController&) const = default;
};

// The largest state file read back; far above a full set of controllers.
inline constexpr std::size_t STATE_FILE_MAX_BYTES = 1024 * 1024;
// HomeKit keeps at most this many pairings per accessory.
inline constexpr std::size_t MAX_PAIRINGS = 16;

class State {
 public:
  State(std::string address, std::uint16_t port);

  // Reads `path` when it exists (ValueError for a file that is not ours, text without the content), else
  // makes a fresh identity and writes it there.
  void load_or_create(const std::filesystem::path& path);
  // A fresh identity with no pairings, in memory only (load_or_create stores it when there is no file).
  void create_identity();
  // Writes the file through the durable helper. Safe from any thread.
  void persist(const std::filesystem::path& path) const;

  // Set by the program at each start, never stored.
  std::string setup_id() const;
  void set_setup_id(std::string setup_id);
  // Binds the next pair-setup.
  std::string setup_code() const;
  void set_setup_code(std::string setup_code);

  std::string device_id() const;  // "XX:XX:XX:XX:XX:XX"
  Bytes long_term_secret() const;
  Bytes long_term_public() const;

  bool paired() const;
  std::map<std::string, PairedController> paired_controllers() const;
  std::optional<PairedController> client(const std::string& id) const;
  // Adds or updates one; false when the table is full or the id is paired with another key.
  bool add_paired_controller(const std::string& id, const Bytes& public_key, bool admin);
  // Removes one; when no admin would remain, every pairing goes (no one could manage them). Answers the ids
  // removed.
  std::vector<std::string> remove_paired_controller(const std::string& id);

  std::string address() const;
  std::uint16_t port() const;

  std::uint32_t config_version() const;
  // Moves the configuration number on, wrapping from 65535 to 1.
  void increment_config_version();
  std::optional<std::string> accessories_hash() const;
  void set_accessories_hash(std::optional<std::string> hash);

 private:
  std::string serialise() const;  // under the lock

  mutable std::mutex mutex_;
  std::string address_;
  std::uint16_t port_;
  std::string setup_id_;
  std::string setup_code_;
  std::string device_id_;
  Bytes secret_;
  Bytes public_;
  std::map<std::string, PairedController> clients_;
  std::uint32_t config_version_ = 1;
  std::optional<std::string> accessories_hash_;
};

}  // namespace halvane::homekit
