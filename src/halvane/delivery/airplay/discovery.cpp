#include "halvane/delivery/airplay/discovery.h"

#include <algorithm>

#include "halvane/text/ascii.h"

namespace halvane::delivery::airplay {
namespace {

using net::mdns::Name;
using Properties = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> property(const Properties& properties, std::string_view key) {
  for (const auto& [name, value] : properties) {
    if (text::ascii::iequals(name, key)) {
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// The twelve hex digits of a MAC address, upper-cased, from "aa:bb:..." or "AABB...": empty when not one.
std::string mac_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    if (!text::ascii::is_hex_digit(c)) return {};
    digits += text::ascii::upper(c);
  }
  return digits.size() == 12 ? digits : std::string();
}

std::string mac_text(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

}  // namespace

const Service* FoundDevice::service(Protocol protocol) const {
  for (const auto& offered : services) {
    if (offered.protocol == protocol) return &offered;
  }
  return nullptr;
}

std::vector<FoundDevice> found_devices(const std::vector<net::mdns::Record>& records) {
  std::vector<FoundDevice> devices;
  std::vector<Name> hosts;  // each device's SRV target, beside it
  for (const auto& instance : net::mdns::instances(records, Name::parse("_airplay._tcp.local"))) {
    if (!instance.srv || instance.addresses.empty()) continue;
    Properties properties = instance.txt ? net::mdns::txt_pairs(*instance.txt) : Properties{};
    FoundDevice device;
    device.identifier = property(properties, "deviceid");
    device.name = instance.name.labels.front();
    device.address = instance.addresses.front();
    device.model = property(properties, "model");
    device.services.push_back(Service{Protocol::airplay, instance.srv->port, std::move(properties)});
    devices.push_back(std::move(device));
    hosts.push_back(instance.srv->target);
  }
  for (const auto& instance : net::mdns::instances(records, Name::parse("_raop._tcp.local"))) {
    if (!instance.srv || instance.addresses.empty()) continue;
    const std::string& label = instance.name.labels.front();
    const std::size_t at = label.find('@');
    const std::string mac = at == std::string::npos ? std::string() : mac_digits(label.substr(0, at));
    Properties properties = instance.txt ? net::mdns::txt_pairs(*instance.txt) : Properties{};
    Service service{Protocol::raop, instance.srv->port, properties};
    // A RAOP instance belongs to the AirPlay device of the same MAC address, or on the same host.
    auto owner = std::find_if(devices.begin(), devices.end(), [&](const FoundDevice& device) {
      if (device.service(Protocol::raop) != nullptr) return false;
      if (!mac.empty() && device.identifier && mac_digits(*device.identifier) == mac) return true;
      const auto index = static_cast<std::size_t>(&device - devices.data());
      return index < hosts.size() && hosts[index] == instance.srv->target;
    });
    if (owner != devices.end()) {
      owner->services.push_back(std::move(service));
      continue;
    }
    FoundDevice device;
    if (!mac.empty()) device.identifier = mac_text(mac);
    device.name = at == std::string::npos ? label : label.substr(at + 1);
    device.address = instance.addresses.front();
    device.model = property(properties, "am");
    device.services.push_back(std::move(service));
    devices.push_back(std::move(device));
  }
  return devices;
}

async::Awaitable<std::vector<FoundDevice>> scan(std::optional<std::vector<std::string>> hosts, ScanOptions options) {
  net::mdns::QueryOptions query = options.mdns;
  if (hosts) {
    query.hosts.emplace();
    for (const auto& host : *hosts) {
      if (auto address = net::Address::parse(host)) query.hosts->push_back(*address);
    }
  }
  using net::mdns::Question;
  std::vector<Question> questions = {{Name::parse("_airplay._tcp.local"), net::mdns::type::PTR, false},
                                     {Name::parse("_raop._tcp.local"), net::mdns::type::PTR, false}};
  auto records = co_await net::mdns::query(std::move(questions), options.timeout_s, std::move(query));
  std::vector<FoundDevice> kept;
  for (auto& device : found_devices(records)) {
    if (device.service(Protocol::raop) != nullptr) kept.push_back(std::move(device));
  }
  co_return kept;
}

async::Awaitable<std::vector<Candidate>> candidates(std::optional<std::vector<std::string>> hosts,
                                                    ScanOptions options) {
  std::vector<FoundDevice> devices = co_await scan(std::move(hosts), std::move(options));
  std::vector<Candidate> found;
  for (auto& device : devices) {
    if (!device.identifier) continue;
    const std::string address = device.address.text();
    found.push_back(Candidate{
        .platform = "airplay",
        .name = device.name.empty() ? address : device.name,
        .model = device.model,
        .address = address,
        .identifier = *device.identifier,
    });
  }
  co_return found;
}

}  // namespace halvane::delivery::airplay
