#include "halvane/delivery/cast/discovery.h"

#include <algorithm>

#include "halvane/time/uuid.h"

namespace halvane::delivery::cast {
namespace {

const net::mdns::Name& service() {
  static const net::mdns::Name name = net::mdns::Name::parse("_googlecast._tcp.local");
  return name;
}

std::optional<std::string> property(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Candidate> cast_devices(const std::vector<net::mdns::Record>& records) {
  std::vector<Candidate> devices;
  for (const auto& instance : net::mdns::instances(records, service())) {
    if (!instance.txt || instance.addresses.empty()) continue;
    const auto pairs = net::mdns::txt_pairs(*instance.txt);
    const auto id = property(pairs, "id");
    const auto uuid = id ? time::Uuid::parse(*id) : std::nullopt;
    if (!uuid) continue;
    const std::string address = instance.addresses.front().text();
    const std::string name = property(pairs, "fn").value_or("");
    const std::string model = property(pairs, "md").value_or("");
    Candidate device{
        .platform = "cast",
        .name = name.empty() ? address : name,
        .model = model.empty() ? std::nullopt : std::optional<std::string>(model),
        .address = address,
        .identifier = uuid->text(),
    };
    auto same = std::find_if(devices.begin(), devices.end(),
                             [&](const Candidate& known) { return known.identifier == device.identifier; });
    if (same != devices.end()) {
      *same = std::move(device);
    } else {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

async::Awaitable<std::vector<Candidate>> candidates(DiscoveryOptions options) {
  std::vector<net::mdns::Question> questions = {{service(), net::mdns::type::PTR, false}};
  auto records = co_await net::mdns::query(std::move(questions), options.window_s, std::move(options.mdns));
  co_return cast_devices(records);
}

}  // namespace halvane::delivery::cast
