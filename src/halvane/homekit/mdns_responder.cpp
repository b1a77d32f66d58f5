#include "halvane/homekit/mdns_responder.h"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane/net/interfaces.h"
#include "halvane/net/mdns_socket.h"

namespace halvane::homekit {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
namespace mdns = net::mdns;

namespace {

constexpr std::uint32_t HOST_TTL = 120;
constexpr std::uint32_t SERVICE_TTL = 4500;
constexpr int PROBES = 3;
constexpr auto PROBE_GAP = std::chrono::milliseconds(250);
constexpr int MAX_RENAMES = 16;
constexpr std::string_view SERVICES_NAME = "_services._dns-sd._udp.local";
// The least time between two sends of one record to the group.
constexpr auto MULTICAST_GAP = std::chrono::seconds(1);

// Every IPv4 interface that is up and takes multicast, the loopback included (a host with no other, and the
// tests, announce there).
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> found;
  for (const net::InterfaceAddress& entry : net::ipv4_interfaces()) {
    if (entry.up && entry.multicast) found.emplace_back(entry.address.v4_value());
  }
  return found;
}

mdns::Name instance_name(const ServiceInfo& info) { return mdns::Name::parse(info.service).prefixed(info.instance); }

// Adds `record` to `into` unless it is there already.
void add_once(std::vector<mdns::Record>& into, const mdns::Record& record) {
  for (const auto& held : into) {
    if (held == record) return;
  }
  into.push_back(record);
}

// Known-answer suppression: whether the asker holds `record` with at least half its lifetime left.
bool known_to(const mdns::Message& query, const mdns::Record& record) {
  for (const auto& held : query.answers) {
    if (held.name == record.name && held.type == record.type && held.data == record.data &&
        held.ttl * 2 >= record.ttl) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<mdns::Record> service_records(const ServiceInfo& info, std::uint32_t ttl) {
  const auto service = mdns::Name::parse(info.service);
  const auto instance = instance_name(info);
  const auto host = mdns::Name::parse(info.host);
  const auto scaled = [&](std::uint32_t normal) { return ttl == 0 ? 0u : std::min(ttl, normal); };
  std::vector<mdns::Record> records;
  records.push_back({service, mdns::type::PTR, false, scaled(SERVICE_TTL), mdns::Ptr{instance}});
  records.push_back({instance, mdns::type::SRV, true, scaled(HOST_TTL), mdns::Srv{0, 0, info.port, host}});
  records.push_back({instance, mdns::type::TXT, true, scaled(SERVICE_TTL), mdns::Txt{info.txt}});
  for (const auto& address : info.addresses) {
    records.push_back(
        {host, address.is_v4() ? mdns::type::A : mdns::type::AAAA, true, scaled(HOST_TTL), mdns::Host{address}});
  }
  return records;
}

struct MdnsResponder::Core {
  Core(asio::io_context& io, MdnsResponder::Now clock) : socket(io), now(std::move(clock)) {}
  udp::socket socket;
  MdnsResponder::Now now;
  // When each record (by name, type and data) last went to the group.
  std::vector<std::pair<mdns::Record, std::chrono::steady_clock::time_point>> multicast_at;
  ServiceInfo info;
  bool registered = false;
  bool probing = false;
  bool conflict = false;
  bool receiving = false;
  std::array<char, mdns::MAX_PACKET_BYTES> buffer{};

  void send(const mdns::Message& message, const std::optional<udp::endpoint>& to = {}) {
    const std::string packet = mdns::encode(message);
    error_code ec;
    const udp::endpoint target =
        to ? *to : udp::endpoint(asio::ip::make_address_v4(std::string(mdns::GROUP_V4)), mdns::PORT);
    socket.send_to(asio::buffer(packet), target, 0, ec);
    if (ec) fs::raise_error_code(ec);
    if (!to) {
      const auto sent = now();
      // Only the sends of the last second matter.
      std::erase_if(multicast_at, [&](const auto& entry) { return sent - entry.second >= MULTICAST_GAP; });
      for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& record : *section) {
          if (auto* at = last_multicast(record)) {
            *at = sent;
          } else {
            multicast_at.emplace_back(record, sent);
          }
        }
      }
    }
  }

  std::chrono::steady_clock::time_point* last_multicast(const mdns::Record& record) {
    for (auto& [held, at] : multicast_at) {
      if (held.name == record.name && held.type == record.type && held.data == record.data) return &at;
    }
    return nullptr;
  }

  // Drops the records that went to the group less than a second ago.
  void keep_spaced(std::vector<mdns::Record>& records) {
    const auto current = now();
    std::erase_if(records, [&](const mdns::Record& record) {
      const auto* last = last_multicast(record);
      return last != nullptr && current - *last < MULTICAST_GAP;
    });
  }

  void announce(std::uint32_t ttl) {
    mdns::Message message;
    message.flags = mdns::FLAG_RESPONSE | mdns::FLAG_AUTHORITATIVE;
    message.answers = service_records(info, ttl);
    send(message);
  }

  // The records that answer `query`'s questions about this service, and those that go with them (each once, none
  // of the asker's known answers among them).
  mdns::Message reply_to(const mdns::Message& query) const {
    const auto records = service_records(info, SERVICE_TTL);
    const auto& ptr = records[0];
    const auto& srv = records[1];
    const auto& txt = records[2];
    const std::vector<mdns::Record> hosts(records.begin() + 3, records.end());
    const auto service = mdns::Name::parse(info.service);
    const auto instance = instance_name(info);
    const auto host = mdns::Name::parse(info.host);
    mdns::Message reply;
    reply.flags = mdns::FLAG_RESPONSE | mdns::FLAG_AUTHORITATIVE;
    auto& answers = reply.answers;
    auto& additionals = reply.additionals;
    for (const auto& question : query.questions) {
      const bool any = question.type == mdns::type::ANY;
      if (question.name == service && (any || question.type == mdns::type::PTR)) {
        if (!known_to(query, ptr)) add_once(answers, ptr);
        add_once(additionals, srv);
        add_once(additionals, txt);
        for (const auto& record : hosts) add_once(additionals, record);
      } else if (question.name == mdns::Name::parse(SERVICES_NAME) && (any || question.type == mdns::type::PTR)) {
        add_once(answers, {question.name, mdns::type::PTR, false, SERVICE_TTL, mdns::Ptr{service}});
      } else if (question.name == instance) {
        if (any || question.type == mdns::type::SRV) {
          add_once(answers, srv);
          for (const auto& record : hosts) add_once(additionals, record);
        }
        if (any || question.type == mdns::type::TXT) {
          add_once(answers, txt);
        }
      } else if (question.name == host && (any || question.type == mdns::type::A)) {
        for (const auto& record : hosts) add_once(answers, record);
      }
    }
    for (const auto& record : answers) {
      std::erase(additionals, record);
    }
    return reply;
  }

  // Sends the reply to `query` from `from`: straight back to a plain DNS asker, to the group otherwise.
  void send_reply(mdns::Message reply, const mdns::Message& query, const udp::endpoint& from) {
    if (from.port() != mdns::PORT) {
      // A plain DNS asker on a port of its own: a direct answer that echoes its question.
      reply.id = query.id;
      reply.questions = query.questions;
      for (auto& record : reply.answers) record.cache_flush = false;
      for (auto& record : reply.additionals) record.cache_flush = false;
      send(reply, from);
    } else {
      // Answered on the group even when asked for unicast: several processes of one host may share port
      // 5353, and a unicast answer would reach only one of them. A record that went there within the last
      // second is left out: every listener has just heard it.
      keep_spaced(reply.answers);
      keep_spaced(reply.additionals);
      if (reply.answers.empty()) return;
      send(reply);
    }
  }

  void answer(const mdns::Message& query, const udp::endpoint& from) {
    mdns::Message reply = reply_to(query);
    if (reply.answers.empty()) return;
    try {
      send_reply(std::move(reply), query, from);
    } catch (const std::exception&) {
      // One answer that cannot go out is that asker's loss.
    }
  }

  void heard(const mdns::Message& message, const udp::endpoint& from) {
    if (message.is_response()) {
      if (!probing) return;
      const auto instance = instance_name(info);
      for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& record : *section) {
          if (record.name == instance && record.ttl != 0) conflict = true;
        }
      }
      return;
    }
    if (registered) answer(message, from);
  }
};

namespace {

asio::awaitable<void> receive(std::shared_ptr<MdnsResponder::Core> core) {
  for (;;) {
    udp::endpoint from;
    auto [ec, received] =
        co_await core->socket.async_receive_from(asio::buffer(core->buffer), from, async::as_tuple_awaitable);
    if (ec == asio::error::operation_aborted || !core->socket.is_open()) break;
    if (ec) continue;
    mdns::Message message;
    try {
      message = mdns::decode(std::string_view(core->buffer.data(), received));
    } catch (const mdns::MdnsError&) {
      continue;
    }
    core->heard(message, from);
  }
  core->receiving = false;
}

}  // namespace

MdnsResponder::MdnsResponder(asio::io_context& io, Now now)
    : io_(io),
      core_(std::make_shared<Core>(io, now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); }))) {}

MdnsResponder::~MdnsResponder() { close(); }

const ServiceInfo& MdnsResponder::info() const { return core_->info; }

async::Awaitable<void> MdnsResponder::register_service(ServiceInfo info) {
  auto core = core_;
  core->info = std::move(info);
  if (!core->socket.is_open()) mdns::open_shared(core->socket, multicast_interfaces());
  if (!core->receiving) {
    core->receiving = true;
    asio::co_spawn(io_, receive(core), asio::detached);
  }
  asio::steady_timer timer(io_);
  const std::string base = core->info.instance;
  for (int rename = 0;; ++rename) {
    core->probing = true;
    core->conflict = false;
    for (int probe = 0; probe < PROBES && !core->conflict; ++probe) {
      mdns::Message query;
      query.questions.push_back({instance_name(core->info), mdns::type::ANY, probe == 0});
      const auto records = service_records(core->info, HOST_TTL);
      query.authorities.assign(records.begin() + 1, records.begin() + 3);
      core->send(query);
      timer.expires_after(PROBE_GAP);
      co_await timer.async_wait(asio::use_awaitable);
    }
    core->probing = false;
    if (!core->conflict || rename >= MAX_RENAMES) break;
    core->info.instance = base + " (" + std::to_string(rename + 2) + ")";
  }
  core->registered = true;
  core->announce(SERVICE_TTL);
  // A second announcement a second later, for a listener that missed the first.
  auto again = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(1));
  again->async_wait([again, core](const error_code& timer_ec) {
    if (timer_ec || !core->registered || !core->socket.is_open()) return;
    try {
      core->announce(SERVICE_TTL);
    } catch (const std::exception&) {
    }
  });
}

void MdnsResponder::update_service(ServiceInfo info) {
  info.instance = core_->info.instance;
  core_->info = std::move(info);
  if (!core_->registered) return;
  try {
    core_->announce(SERVICE_TTL);
  } catch (const std::exception&) {
    // The next question is answered with the new records all the same.
  }
}

void MdnsResponder::unregister_service() {
  if (!core_->registered) return;
  core_->registered = false;
  try {
    core_->announce(0);
  } catch (const std::exception&) {
  }
}

void MdnsResponder::close() {
  unregister_service();
  error_code ec;
  core_->socket.close(ec);
}

}  // namespace halvane::homekit
