// An mDNS packet from anyone on the LAN, as discovery reads it: the codec reads it or refuses it with MdnsError;
// what it reads writes back out (or is refused for writing) and reads again to the same packet; the instances
// of the services the hub browses come out whole (each address once, IPv4 first; TXT keys each once); and the
// questions that follow up on what was heard always go out, each packet within the size limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/net/mdns.h"
#include "halvane/net/mdns_querier.h"

namespace mdns = halvane::net::mdns;

namespace {

void check_instances(const std::vector<mdns::Record>& records, const mdns::Name& service) {
  for (const mdns::Instance& instance : mdns::instances(records, service)) {
    const auto& addresses = instance.addresses;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (std::count(addresses.begin(), addresses.end(), addresses[i]) != 1) __builtin_trap();
      if (i > 0 && addresses[i].is_v4() && !addresses[i - 1].is_v4()) __builtin_trap();
    }
    if (!instance.txt) continue;
    const auto pairs = mdns::txt_pairs(*instance.txt);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].first.empty()) __builtin_trap();
      for (std::size_t j = 0; j < i; ++j) {
        if (mdns::Name{{pairs[i].first}} == mdns::Name{{pairs[j].first}}) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  mdns::Message message;
  try {
    message = mdns::decode(packet);
  } catch (const mdns::MdnsError&) {
    return 0;
  }

  std::string written;
  try {
    written = mdns::encode(message);
  } catch (const mdns::MdnsError&) {
    written.clear();  // read but not writable again (a type past NSEC's first window, a longer packet)
  }
  if (!written.empty()) {
    if (mdns::encode(mdns::decode(written)) != written) __builtin_trap();
  }

  std::vector<mdns::Record> heard;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    heard.insert(heard.end(), section->begin(), section->end());
  }
  std::vector<mdns::Question> asked;
  for (const char* service : {"_airplay._tcp.local", "_googlecast._tcp.local", "_raop._tcp.local"}) {
    asked.push_back(mdns::Question{mdns::Name::parse(service), mdns::type::PTR, false});
  }
  // The packet's own first pointer owner stands for any other service a caller may browse.
  for (const mdns::Record& record : heard) {
    if (record.type == mdns::type::PTR && std::holds_alternative<mdns::Ptr>(record.data)) {
      asked.push_back(mdns::Question{record.name, mdns::type::PTR, false});
      break;
    }
  }
  for (const mdns::Question& question : asked) check_instances(heard, question.name);

  // Must not throw: the asked questions are well-formed and every follow-up comes from a name that was read.
  for (const std::string& query : mdns::ask_packets(asked, heard)) {
    if (query.size() > mdns::MAX_PACKET_BYTES) __builtin_trap();
    (void)mdns::decode(query);
  }
  return 0;
}
