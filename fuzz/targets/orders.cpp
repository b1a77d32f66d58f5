// The order reader over any body the server could hand out as an order: each of its readers either reads a value
// or refuses the order with KeyError, TypeError or ValueError (what the orders slot reports as an order that does
// not read), and a refusal's text can always be told.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "halvane/error_types.h"
#include "halvane/json/json.h"
#include "halvane/json/member.h"
#include "halvane_agent/firing/speakers.h"
#include "halvane_agent/orders/reading.h"

namespace {

namespace reading = halvane_agent::orders::reading;
using halvane::json::Json;
using halvane::json::member_or_null;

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
    (void)reading::error_text(std::current_exception());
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
  refused_or_read([&] { (void)reading::job_id(order); });
  refused_or_read([&] { (void)reading::required(order, "kind"); });
  refused_or_read([&] { (void)reading::volume(member_or_null(order, "volume")); });
  refused_or_read([&] { (void)reading::seconds(reading::required(order, "play_for_s"), "play_for_s"); });
  refused_or_read([&] {
    const Json media = member_or_null(order, "media");
    (void)reading::seconds(member_or_null(media, "duration_s"), "duration_s");
  });
  refused_or_read([&] { (void)reading::targets(order, speakers); });
  (void)reading::as_text(member_or_null(order, "owner"));
  return 0;
}
