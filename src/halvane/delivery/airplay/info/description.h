// Reading a receiver's description into what the hub keeps of it: a usable text, the capabilities stored with
// the speaker ("airplay_features", "airplay_txt"), and the receiver's TXT record as keys and values. Pure
// functions that cannot fail on any input. Private to info.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvane/delivery/airplay/plist.h"
#include "halvane/delivery/records.h"

namespace halvane::delivery::airplay::detail {

// A text value with white space stripped from both ends, when something is left; none for anything else
// (a missing value included).
std::optional<std::string> text(const plist::Value* value);

// The entries of a DNS TXT record (length-prefixed strings) in the record's order, as UTF-8 from Latin-1: only
// "key=value" entries with a key and printable Latin-1 throughout; a later repeat of a key replaces the value in
// the key's first place; a length running past the end ends the record.
TxtRecord txt_entries(std::string_view record);

// The feature bits ("features", an integer, as "0x…") and the TXT record ("txtAirPlay") as far as the
// description gives them.
SpeakerCapabilities capabilities(const plist::Dict& description);

}  // namespace halvane::delivery::airplay::detail
