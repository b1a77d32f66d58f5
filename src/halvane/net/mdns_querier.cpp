#include "halvane/net/mdns_querier.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvane/async/async.h"
#include "halvane/fs/durable.h"
#include "halvane/net/interfaces.h"
#include "halvane/net/mdns_socket.h"
#include "halvane/time/span.h"

namespace halvane::net::mdns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::array<double, 3> ASK_AT_S = {0.0, 1.0, 3.0};
constexpr std::size_t MAX_DATAGRAM_BYTES = 65536;

void check(const error_code& ec) {
  if (ec) fs::raise_error_code(ec);
}

asio::ip::address_v4 to_asio(const Address& address) { return asio::ip::address_v4(address.v4_value()); }

std::vector<Address> multicast_interfaces() {
  std::vector<Address> found;
  for (const InterfaceAddress& entry : ipv4_interfaces()) {
    if (!entry.up || !entry.multicast || entry.loopback) continue;
    if (std::find(found.begin(), found.end(), entry.address) == found.end()) found.push_back(entry.address);
  }
  return found;
}

// The questions still open after what has been heard: SRV and TXT of each instance heard without them, and the
// addresses of each SRV target heard without any.
std::vector<Question> follow_ups(const std::vector<Question>& asked, const std::vector<Record>& heard) {
  std::vector<Question> more;
  auto add = [&](const Name& name, std::uint16_t record_type) {
    for (const auto& question : more) {
      if (question.type == record_type && question.name == name) return;
    }
    more.push_back(Question{name, record_type, false});
  };
  for (const auto& question : asked) {
    if (question.type != type::PTR) continue;
    for (const auto& instance : instances(heard, question.name)) {
      if (!instance.srv) add(instance.name, type::SRV);
      if (!instance.txt) add(instance.name, type::TXT);
      if (instance.srv && instance.addresses.empty()) add(instance.srv->target, type::A);
    }
  }
  return more;
}

// What a question takes in a packet at most: its name uncompressed, its type and its class.
std::size_t question_bytes(const Question& question) {
  std::size_t wire = 1;
  for (const auto& label : question.name.labels) wire += 1 + label.size();
  return wire + 4;
}

constexpr std::size_t HEADER_BYTES = 12;

// The query's socket: joined to the group on `interfaces`, or, asking `hosts` directly, bound to a port of its own.
void open_query_socket(udp::socket& socket, bool direct, const std::vector<Address>& interfaces) {
  if (!direct) {
    std::vector<asio::ip::address_v4> joining;
    for (const auto& listening : interfaces) joining.push_back(to_asio(listening));
    open_shared(socket, joining);
    return;
  }
  error_code ec;
  socket.open(udp::v4(), ec);
  check(ec);
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  check(ec);
}

// Sends one packet of an ask: to each IPv4 host asked directly, or to the group on each interface (on the
// system's choice of one when none is known).
void send_ask(udp::socket& socket, const std::string& packet, const QueryOptions& options,
              const std::vector<Address>& interfaces) {
  const auto group = asio::ip::make_address_v4(std::string(GROUP_V4));
  error_code send_ec;
  if (options.hosts) {
    for (const auto& host : *options.hosts) {
      if (!host.is_v4()) continue;
      socket.send_to(asio::buffer(packet), udp::endpoint(to_asio(host), PORT), 0, send_ec);
    }
    return;
  }
  if (interfaces.empty()) {
    socket.send_to(asio::buffer(packet), udp::endpoint(group, PORT), 0, send_ec);
    return;
  }
  for (const auto& sending : interfaces) {
    socket.set_option(asio::ip::multicast::outbound_interface(to_asio(sending)), send_ec);
    // A send that fails on one interface (down meanwhile, no route) leaves the others.
    socket.send_to(asio::buffer(packet), udp::endpoint(group, PORT), 0, send_ec);
  }
}

// One datagram into `buffer`, or the receive's error once `until` has passed.
async::Awaitable<std::pair<error_code, std::size_t>> receive_until(const std::shared_ptr<udp::socket>& socket,
                                                                   asio::steady_timer& timer,
                                                                   const asio::mutable_buffer& buffer,
                                                                   Clock::time_point until) {
  // The wait for a packet ends at the next step of the schedule: the timer cancels the receive. Its handler can
  // run after a packet ended the wait and the query with it, when the socket is already closed: hence the form
  // that reports rather than throws (an exception there would escape the loop).
  timer.expires_at(until);
  timer.async_wait([socket](const error_code& timer_ec) {
    error_code ignored;
    if (!timer_ec) socket->cancel(ignored);
  });
  udp::endpoint sender;
  async::throw_if_cancelled();
  auto [receive_ec, received] = co_await socket->async_receive_from(buffer, sender, async::as_tuple_awaitable);
  timer.cancel();
  async::throw_if_cancelled(receive_ec);
  co_return std::pair(receive_ec, received);
}

// Keeps the records of a response among `heard`, up to `max_records` in all.
void keep_records(std::string_view datagram, std::vector<Record>& heard, std::size_t max_records) {
  Message message;
  try {
    message = decode(datagram);
  } catch (const MdnsError&) {
    return;  // one unreadable packet is that sender's loss
  }
  if (!message.is_response()) return;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      if (heard.size() < max_records) heard.push_back(record);
    }
  }
}

}  // namespace

std::vector<std::string> ask_packets(const std::vector<Question>& questions, const std::vector<Record>& heard) {
  std::vector<Message> messages(1);
  messages.back().questions = questions;
  std::size_t used = HEADER_BYTES;
  for (const auto& question : questions) used += question_bytes(question);
  // Counted uncompressed, a packet is never longer than its count, so none can outgrow the limit.
  for (auto& question : follow_ups(questions, heard)) {
    const std::size_t bytes = question_bytes(question);
    if (used + bytes > MAX_PACKET_BYTES && !messages.back().questions.empty()) {
      messages.emplace_back();
      used = HEADER_BYTES;
    }
    used += bytes;
    messages.back().questions.push_back(std::move(question));
  }
  std::vector<std::string> packets;
  packets.reserve(messages.size());
  for (const auto& message : messages) packets.push_back(encode(message));
  return packets;
}

async::Awaitable<std::vector<Record>> query(std::vector<Question> questions, double window_s, QueryOptions options) {
  const auto started = Clock::now();
  const auto end = started + time::seconds_span(window_s);
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(executor);
  const std::vector<Address> interfaces = options.interfaces.empty() ? multicast_interfaces() : options.interfaces;
  open_query_socket(*socket, options.hosts.has_value(), interfaces);

  std::vector<Record> heard;
  std::size_t next_ask = 0;
  // Room for the largest datagram, left unfilled: only the pages a packet lands on become resident, not the whole
  // 64 KB a zeroed buffer in the frame would hold for as long as the query listens.
  const std::unique_ptr<char[]> room(new char[MAX_DATAGRAM_BYTES]);
  const asio::mutable_buffer buffer(room.get(), MAX_DATAGRAM_BYTES);
  asio::steady_timer timer(executor);
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (next_ask < ASK_AT_S.size() && now >= started + time::seconds_span(ASK_AT_S[next_ask])) {
      for (const std::string& packet : ask_packets(questions, heard)) send_ask(*socket, packet, options, interfaces);
      ++next_ask;
      continue;
    }
    auto until = end;
    if (next_ask < ASK_AT_S.size()) until = std::min(until, started + time::seconds_span(ASK_AT_S[next_ask]));
    const auto [receive_ec, received] = co_await receive_until(socket, timer, buffer, until);
    // An abort of our own is the time running out; any other error (e.g. an ICMP error from a unicast ask) leaves
    // nothing to read.
    if (receive_ec) continue;
    keep_records(std::string_view(room.get(), received), heard, options.max_records);
  }
  error_code closing;
  socket->close(closing);
  co_return heard;
}

std::vector<Instance> instances(const std::vector<Record>& records, const Name& service) {
  std::vector<Instance> found;
  for (const auto& record : records) {
    const Ptr* ptr = std::get_if<Ptr>(&record.data);
    if (ptr == nullptr || record.ttl == 0 || !(record.name == service)) continue;
    const bool known =
        std::any_of(found.begin(), found.end(), [&](const Instance& i) { return i.name == ptr->target; });
    if (!known) found.push_back(Instance{ptr->target, std::nullopt, std::nullopt, {}});
  }
  for (auto& instance : found) {
    for (const auto& record : records) {
      if (record.ttl == 0 || !(record.name == instance.name)) continue;
      if (const Srv* srv = std::get_if<Srv>(&record.data)) instance.srv = *srv;
      if (const Txt* txt = std::get_if<Txt>(&record.data)) instance.txt = *txt;
    }
    if (!instance.srv) continue;
    for (const auto& record : records) {
      const Host* host = std::get_if<Host>(&record.data);
      if (host == nullptr || record.ttl == 0 || !(record.name == instance.srv->target)) continue;
      const Address address = host->address;
      if (std::find(instance.addresses.begin(), instance.addresses.end(), address) == instance.addresses.end()) {
        instance.addresses.push_back(address);
      }
    }
    std::stable_sort(instance.addresses.begin(), instance.addresses.end(),
                     [](const Address& a, const Address& b) { return a.is_v4() && !b.is_v4(); });
  }
  return found;
}

}  // namespace halvane::net::mdns
