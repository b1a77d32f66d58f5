#include "halvane/net/mdns_querier.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/async_test.h"
#include "support/mdns_peer.h"
#include "support/test_addresses.h"

namespace halvane::net::mdns {
namespace {

using halvane::test::MDNS_QUERIER_ADDRESSES;
using halvane::test::RECORD_ADDRESSES;

using test::run_async;

// The peer answers the group by multicast, and a question sent to its own address straight back; ahead of every
// answer it sends a packet whose name compression loops, which must cost nothing but that packet.
TEST(MdnsQuerier, HearsAnAnnouncedInstanceByGroupAndByHost) {
  const std::string tag = test::unique_tag();
  const std::string name = "Speaker-" + tag;
  test::MdnsSpeakers peer({{"airplay",
                            {{{"host", "host-" + tag},
                              {"address", MDNS_QUERIER_ADDRESSES.at(31)},
                              {"name", name},
                              {"deviceid", "AA:BB:CC:DD:EE:01"},
                              {"model", "AudioAccessory5,1"},
                              {"raop", false}}}},
                           {"garbage", true},
                           {"unicast", MDNS_QUERIER_ADDRESSES.at(33)}});
  const Name service = Name::parse("_airplay._tcp.local");
  for (bool by_host : {false, true}) {
    QueryOptions options = test::namespace_only();
    if (by_host) options.hosts = std::vector<Address>{*Address::parse(MDNS_QUERIER_ADDRESSES.at(33))};
    auto records = run_async(query({{service, type::PTR, false}}, 1.5, options));
    bool seen = false;
    for (const auto& instance : instances(records, service)) {
      if (instance.name.labels.front() != name) continue;
      seen = true;
      ASSERT_TRUE(instance.srv) << by_host;
      EXPECT_EQ(instance.srv->port, 7000);
      EXPECT_EQ(instance.addresses, std::vector<Address>{*Address::parse(MDNS_QUERIER_ADDRESSES.at(31))});
      ASSERT_TRUE(instance.txt);
      EXPECT_EQ(txt_pairs(*instance.txt).front(),
                (std::pair<std::string, std::string>{"deviceid", "AA:BB:CC:DD:EE:01"}));
    }
    EXPECT_TRUE(seen) << (by_host ? "asked at the host" : "asked the group");
  }
}

// A responder at an address of its own answers the first question with 400 instances and nothing else about
// them: the questions that follow up on them are far more than one packet holds.
TEST(MdnsQuerier, FollowUpsThatOutgrowOnePacketGoOutOverSeveralAndWhatWasHeardIsKept) {
  const Name service = Name::parse("_spoof._tcp.local");
  std::vector<std::string> responses;
  Message response;
  response.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  for (int n = 0; n < 400; ++n) {
    const std::string label = "A speaker nobody owns, number " + std::to_string(1000 + n);
    response.answers.push_back(Record{service, type::PTR, false, 120, Ptr{service.prefixed(label)}});
    if (response.answers.size() == 100) {
      responses.push_back(encode(response));
      response.answers.clear();
    }
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(PORT);
  own.sin_addr.s_addr = htonl(Address::parse(MDNS_QUERIER_ADDRESSES.at(36))->v4_value());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  std::atomic<bool> stop = false;
  std::vector<Message> follow_ups;
  std::thread responder([&] {
    bool answered = false;
    std::string buffer(65536, '\0');
    // Until told to stop and nothing more waits: on a busy machine the last follow-ups can still be queued here
    // when the query ends.
    while (true) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) {
        if (stop) break;
        continue;
      }
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t got =
          ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got <= 0) continue;
      Message asked;
      try {
        asked = decode(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } catch (const MdnsError&) {
        ADD_FAILURE() << "a question packet of " << got << " bytes that does not read";
        continue;
      }
      if (answered) {
        follow_ups.push_back(asked);
        continue;
      }
      answered = true;
      for (const std::string& packet : responses) {
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
      }
    }
  });
  QueryOptions options = test::namespace_only();
  options.hosts = std::vector<Address>{*Address::parse(MDNS_QUERIER_ADDRESSES.at(36))};
  std::vector<Record> records;
  EXPECT_NO_THROW(records = run_async(query({{service, type::PTR, false}}, 1.5, options)));
  stop = true;
  responder.join();
  ::close(fd);

  EXPECT_EQ(instances(records, service).size(), 400u);
  // The ask after a second: the question again, then the SRV and TXT of every instance, over several packets.
  ASSERT_GT(follow_ups.size(), 1u);
  EXPECT_EQ(follow_ups[0].questions.front(), (Question{service, type::PTR, false}));
  std::size_t srv = 0;
  std::size_t txt = 0;
  for (const Message& message : follow_ups) {
    for (const Question& question : message.questions) {
      srv += question.type == type::SRV ? 1 : 0;
      txt += question.type == type::TXT ? 1 : 0;
    }
  }
  EXPECT_EQ(srv, 400u);
  EXPECT_EQ(txt, 400u);
}

TEST(MdnsQuerier, InstancesFollowTheirRecordsAndGoodbyes) {
  auto rec = [](std::string_view owner, std::uint16_t t, RecordData data, std::uint32_t ttl = 120) {
    return Record{Name::parse(owner), t, false, ttl, std::move(data)};
  };
  const Name service = Name::parse("_x._tcp.local");
  const std::vector<Record> records = {
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("B._x._tcp.local")}),
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("A._x._tcp.local")}),
      rec("_x._tcp.local", type::PTR, Ptr{Name::parse("gone._x._tcp.local")}, 0),
      rec("_X._TCP.local", type::PTR, Ptr{Name::parse("b._x._tcp.local")}),  // the same instance again
      rec("B._x._tcp.local", type::SRV, Srv{0, 0, 1, Name::parse("h.local")}),
      rec("B._x._tcp.local", type::SRV, Srv{0, 0, 2, Name::parse("h.local")}),
      rec("h.local", type::AAAA, Host{*Address::parse("fe80::2")}),
      rec("h.local", type::A, Host{*Address::parse(RECORD_ADDRESSES.at(2))}),
      rec("h.local", type::A, Host{*Address::parse(RECORD_ADDRESSES.at(2))}),
  };
  const auto found = instances(records, service);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, Name::parse("B._x._tcp.local"));
  EXPECT_EQ(found[0].srv->port, 2);  // the latest heard
  EXPECT_EQ(found[0].addresses,
            (std::vector<Address>{*Address::parse(RECORD_ADDRESSES.at(2)), *Address::parse("fe80::2")}));
  EXPECT_EQ(found[1].name, Name::parse("A._x._tcp.local"));
  EXPECT_FALSE(found[1].srv);
}

}  // namespace
}  // namespace halvane::net::mdns
