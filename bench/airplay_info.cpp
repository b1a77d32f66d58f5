// Reading the worst /info answers a receiver on the LAN can send: each body at most the exchange's body cap,
// shaped to make the property-list reader (and the TXT record behind the capabilities) do the most work the
// reader's caps let through. Every play, sweep, re-find and health probe reads such an answer on the event loop
// that fires the moments, so each figure is a pause of that loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "halvane/delivery/airplay/info/description.h"
#include "halvane/delivery/airplay/info/exchange.h"
#include "halvane/delivery/airplay/plist.h"

namespace {

using namespace halvane::delivery;
using namespace halvane::delivery::airplay;

constexpr std::size_t CAP = airplay::detail::MAX_BODY_BYTES;

// A three-letter name for each number below 62^3.
std::string name_of(std::size_t n) {
  static constexpr char letters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return {letters[n % 62], letters[n / 62 % 62], letters[n / 3844 % 62]};
}

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

// A binary property list: objects whose references are REF bytes wide, offsets three bytes wide.
constexpr int REF = 2;
std::string ref(std::size_t index) { return big_endian(index, REF); }
// A marker with its count: in the low nibble, or after it as a four-byte integer.
std::string marker(int kind, std::size_t count) {
  if (count < 15) return std::string(1, static_cast<char>(kind << 4 | static_cast<int>(count)));
  return std::string(1, static_cast<char>(kind << 4 | 0xF)) + "\x12" + big_endian(count, 4);
}
std::string bplist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) out += big_endian(offset, 3);
  out += std::string(6, '\0');
  out += '\x03';
  out += static_cast<char>(REF);
  out += big_endian(objects.size(), 8) + big_endian(0, 8) + big_endian(table, 8);
  return out;
}
// The bytes a binary list takes beyond its objects: the head, the trailer and an offset per object.
std::size_t overhead(std::size_t objects) { return 8 + 32 + 3 * objects; }

// One dictionary of as many distinct keys as fit, every value the same `true`.
std::string distinct_keys_binary() {
  const std::size_t per_key = 4 + 3 + 2 * REF;  // the key's object, its offset, its two references
  const std::size_t keys = (CAP - overhead(2) - 16) / per_key;
  std::vector<std::string> objects{marker(0xD, keys), "\x09"};
  for (std::size_t i = 0; i < keys; ++i) {
    objects.push_back("\x53" + name_of(i));
    objects[0] += ref(objects.size() - 1);
  }
  for (std::size_t i = 0; i < keys; ++i) objects[0] += ref(1);
  return bplist(objects);
}

std::string distinct_keys_xml() {
  std::string body = "<plist><dict>";
  for (std::size_t i = 0; body.size() + 40 < CAP; ++i) body += "<key>" + name_of(i) + "</key><true/>";
  return body + "</dict></plist>";
}

// One key given again and again: every entry after the first replaces its value.
std::string one_key_xml() {
  std::string body = "<plist><dict>";
  while (body.size() + 40 < CAP) body += "<key>k</key><true/>";
  return body + "</dict></plist>";
}

// A list referring many times to one dictionary of many keys: the copies run into the value cap.
std::string shared_dictionary() {
  const std::size_t keys = 8000;
  std::vector<std::string> objects{"", marker(0xD, keys), "\x09"};
  for (std::size_t i = 0; i < keys; ++i) {
    objects.push_back("\x53" + name_of(i));
    objects[1] += ref(objects.size() - 1);
  }
  for (std::size_t i = 0; i < keys; ++i) objects[1] += ref(2);
  const std::size_t used = overhead(objects.size()) + keys * (4 + 2 * REF) + 16;
  const std::size_t copies = (CAP - used) / REF;
  objects[0] = marker(0xA, copies);
  for (std::size_t i = 0; i < copies; ++i) objects[0] += ref(1);
  return bplist(objects);
}

// A list of lists, every reference to one small value: the values run into the value cap.
std::string shared_values() {
  const std::size_t width = 1000;
  std::vector<std::string> objects{marker(0xA, width), marker(0xA, width), "\x09"};
  for (std::size_t i = 0; i < width; ++i) objects[0] += ref(1);
  for (std::size_t i = 0; i < width; ++i) objects[1] += ref(2);
  return bplist(objects);
}

// A list referring many times to one long text: the copies run into the text cap. `kind` 0x5 is ASCII, 0x6
// UTF-16 (two bytes a unit, decoded to up to three bytes of UTF-8 each).
std::string shared_text(int kind) {
  const std::size_t bytes = CAP / 2;
  const std::size_t units = kind == 0x6 ? bytes / 2 : bytes;
  std::string text = marker(kind, units);
  for (std::size_t i = 0; i < units; ++i) text += kind == 0x6 ? std::string("\x20\xAC", 2) : std::string("a");
  const std::size_t copies = (CAP - overhead(2) - text.size() - 16) / REF;
  std::string list = marker(0xA, copies);
  for (std::size_t i = 0; i < copies; ++i) list += ref(1);
  return bplist({list, text});
}

// A description whose TXT record holds as many distinct "key=" entries as fit.
plist::Dict txt_description() {
  std::string record;
  for (std::size_t i = 0; record.size() + 5 < CAP - 64; ++i) record += "\x04" + name_of(i) + "=";
  plist::Dict description;
  description.set("txtAirPlay", plist::Data{record});
  return description;
}

void read_body(benchmark::State& state, const std::string& body) {
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(plist::read(body));
    } catch (const plist::PlistError&) {
      refused = true;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["refused"] = refused ? 1 : 0;
}

void BM_DistinctKeysBinary(benchmark::State& state) { read_body(state, distinct_keys_binary()); }
void BM_DistinctKeysXml(benchmark::State& state) { read_body(state, distinct_keys_xml()); }
void BM_OneKeyRepeatedXml(benchmark::State& state) { read_body(state, one_key_xml()); }
void BM_SharedDictionary(benchmark::State& state) { read_body(state, shared_dictionary()); }
void BM_SharedValues(benchmark::State& state) { read_body(state, shared_values()); }
void BM_SharedAsciiText(benchmark::State& state) { read_body(state, shared_text(0x5)); }
void BM_SharedUtf16Text(benchmark::State& state) { read_body(state, shared_text(0x6)); }

void BM_TxtRecordCapabilities(benchmark::State& state) {
  const plist::Dict description = txt_description();
  for (auto _ : state) benchmark::DoNotOptimize(airplay::detail::capabilities(description));
  state.counters["record_bytes"] =
      static_cast<double>(description.find("txtAirPlay")->get<plist::Data>()->bytes.size());
}

BENCHMARK(BM_DistinctKeysBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctKeysXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneKeyRepeatedXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedDictionary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedAsciiText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedUtf16Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxtRecordCapabilities)->Unit(benchmark::kMillisecond);

}  // namespace
