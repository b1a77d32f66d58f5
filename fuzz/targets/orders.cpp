// The order reader over any body the server could hand out as an order, read as each kind the hub carries out:
// reading never fails, and each member the kind's code asks for is either a value or the order's refusal with
// KeyError, TypeError or ValueError (what the orders slot reports as an order that does not read), whose text can
// always be told.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane/redact.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/orders/order.h"
#include "halvane_agent/orders/reading.h"

namespace {

namespace reading = halvane_agent::orders::reading;
using halvane::json::Json;

// Runs one reader; an order that does not read is the normal refusal, and its texts are made as the slot makes
// them. Anything else escapes, as a finding.
template <class Read>
void refused_or_read(Read read) {
  try {
    read();
  } catch (const halvane::KeyError&) {
    (void)reading::described(std::current_exception());
  } catch (const halvane::TypeError&) {
    (void)reading::described(std::current_exception());
  } catch (const halvane::ValueError&) {
    (void)halvane::logging::failure_message(std::current_exception());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json order;
  try {
    order = halvane::json::parse(text, 1 << 20);
  } catch (const halvane::Error&) {
    return 0;
  }
  static const halvane_agent::firing::Speakers speakers;
  static constexpr std::string_view KINDS[] = {"speaker.test_play", "speaker.probe", "announce.play",
                                               "rule.test_play",    "speaker.stop",  "hub.diagnostics"};
  for (const std::string_view kind : KINDS) {
    if (order.is_object()) order["kind"] = std::string(kind);
    const halvane_agent::orders::Order read(order);
    using Kind = halvane_agent::orders::Kind;
    // Only what the kind carries is asked for, as the kind's own code asks.
    const bool plays = read.kind == Kind::test_play || read.kind == Kind::rule_test_play ||
                       (read.kind == Kind::announce && read.scene);
    refused_or_read([&] { (void)read.job_id(); });
    if (read.kind == Kind::rule_test_play) refused_or_read([&] { (void)read.play_for_s(); });
    if (plays || read.kind == Kind::stop || (read.kind == Kind::probe && !read.discover)) {
      refused_or_read([&] { (void)read.targets(speakers); });
    }
    if (plays) {
      refused_or_read([&] { (void)read.media(); });
      refused_or_read([&] { (void)read.volume(); });
    }
    if (read.kind == Kind::stop) refused_or_read([&] { (void)read.play_job_id(); });
  }
  return 0;
}
