#include "halvane/delivery/airplay/info.h"

#include <exception>
#include <functional>
#include <utility>

#include "halvane/delivery/airplay/info/description.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/logging.h"
#include "halvane/redact.h"
#include "halvane/text/hex.h"
#include "halvane/text/latin1.h"
#include "halvane/text/text.h"

namespace halvane::delivery::airplay {
namespace {

// Its own name: the sender beside it in this namespace logs as "halvane.delivery.airplay_cli".
using info_log = logging::ModuleLogger<"halvane.delivery.airplay_info">;

// A connection error or the time-out: nothing there answered.
bool no_answer(const Error& error) {
  return dynamic_cast<const OSError*>(&error) != nullptr || dynamic_cast<const TimeoutError*>(&error) != nullptr;
}

__extension__ typedef unsigned __int128 UInt128;

// Calls keep(key, value) for each entry of a TXT record worth keeping, in the record's order, both still the
// record's own Latin-1 bytes.
template <class Keep>
void each_txt_entry(std::string_view record, Keep keep) {
  std::size_t at = 0;
  while (at < record.size()) {
    const std::size_t length = static_cast<unsigned char>(record[at]);
    if (length > record.size() - at - 1) break;
    const std::string_view entry = record.substr(at + 1, length);
    at += 1 + length;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    bool printable = true;
    for (char c : entry) printable = printable && text::latin1::is_printable(c);
    if (printable) keep(entry.substr(0, equals), entry.substr(equals + 1));
  }
}

// The entries of a TXT record, each key once, in its first place with its last value: views into the record.
// A record of many thousand keys costs linear time and one allocation of each kind, sized by a first count.
std::vector<std::pair<std::string_view, std::string_view>> distinct_txt_entries(std::string_view record) {
  std::size_t count = 0;
  each_txt_entry(record, [&](std::string_view, std::string_view) { ++count; });
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(count);
  // Each key's place among the entries plus one (0: a free slot), in an open table at most half full.
  std::size_t slots = 1;
  while (slots < 2 * count) slots *= 2;
  std::vector<std::size_t> places(slots, 0);
  each_txt_entry(record, [&](std::string_view key, std::string_view value) {
    std::size_t slot = std::hash<std::string_view>()(key) & (slots - 1);
    while (places[slot] != 0 && entries[places[slot] - 1].first != key) slot = (slot + 1) & (slots - 1);
    if (places[slot] == 0) {
      entries.emplace_back(key, value);
      places[slot] = entries.size();
    } else {
      entries[places[slot] - 1].second = value;
    }
  });
  return entries;
}

}  // namespace

InfoRefusedError::InfoRefusedError(std::string address, int status, std::source_location where)
    : Error("the AirPlay receiver at " + address + " answered /info with " + std::to_string(status), where),
      address_(std::move(address)),
      status_(status) {}

namespace detail {

std::optional<std::string> text(const plist::Value* value) {
  const std::string* found = value == nullptr ? nullptr : value->get<std::string>();
  if (found == nullptr) return std::nullopt;
  const std::string_view stripped = text::strip(*found);
  if (stripped.empty()) return std::nullopt;
  return std::string(stripped);
}

TxtRecord txt_entries(std::string_view record) {
  const auto distinct = distinct_txt_entries(record);
  TxtRecord entries;
  entries.reserve(distinct.size());
  for (const auto& [key, value] : distinct) {
    entries.emplace_back(text::latin1::decode(key), text::latin1::decode(value));
  }
  return entries;
}

SpeakerCapabilities capabilities(const plist::Dict& description) {
  SpeakerCapabilities result;
  if (const plist::Value* features = description.find("features")) {
    if (const plist::Integer* number = features->get<plist::Integer>()) {
      plist::Int128 value = number->value;
      // A negative value is the 64 feature bits read as signed: add 2^64 once. A value still negative after
      // that keeps its sign ahead of the prefix.
      if (value < 0) value += plist::Int128{1} << 64;
      result.airplay_features =
          value < 0 ? "-0x" + text::hex::number(UInt128{0} - static_cast<UInt128>(value))
                    : "0x" + text::hex::number(static_cast<UInt128>(value));
    }
  }
  if (const plist::Value* txt = description.find("txtAirPlay")) {
    if (const plist::Data* record = txt->get<plist::Data>()) result.airplay_txt = txt_entries(record->bytes);
  }
  return result;
}

}  // namespace detail

async::Awaitable<std::optional<plist::Dict>> info(std::string address, InfoOptions options) {
  auto answer = co_await detail::ask(address, options.port, options.timeout_s);
  if (!answer) co_return std::nullopt;
  if (answer->status != 200) throw InfoRefusedError(address, answer->status);
  plist::Value description;
  try {
    description = plist::read(answer->body);
  } catch (const plist::PlistError&) {
    info_log().info("delivery.airplay_info.unreadable", {{"address", address}, {"length", answer->body.size()}});
    co_return std::nullopt;
  }
  const plist::Dict* dict = description.get<plist::Dict>();
  if (dict == nullptr) co_return std::nullopt;
  co_return *dict;
}

async::Awaitable<std::optional<Candidate>> candidate(std::string address, InfoOptions options) {
  std::optional<plist::Dict> description;
  try {
    description = co_await info(address, options);
  } catch (const Error& error) {
    if (!no_answer(error)) throw;
    info_log().debug("delivery.airplay_info.no_answer",
                     {{"address", address}, {"error", logging::failure_text(error)}});
    co_return std::nullopt;
  }
  if (!description) co_return std::nullopt;
  auto identifier = detail::text(description->find("deviceID"));
  if (!identifier) identifier = detail::text(description->find("pi"));
  co_return Candidate{
      .platform = "airplay",
      .name = detail::text(description->find("name")).value_or(address),
      .model = detail::text(description->find("model")),
      .address = address,
      .identifier = identifier.value_or(address),
      .capabilities = detail::capabilities(*description),
  };
}

async::Awaitable<bool> reachable(std::string address, int port) {
  std::optional<detail::Answer> answer;
  try {
    answer = co_await detail::ask(address, port, INFO_TIMEOUT_S);
  } catch (const Error& error) {
    if (!no_answer(error)) throw;
    info_log().info("delivery.airplay_info.unreachable",
                    {{"address", address}, {"error", logging::failure_text(error)}});
    co_return false;
  }
  co_return answer.has_value();
}

}  // namespace halvane::delivery::airplay
