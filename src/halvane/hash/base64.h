// The former names of the base64 codec, now text/base64.h, for the callers that have not moved to it yet.
#pragma once

#include "halvane/text/base64.h"

namespace halvane::hash::base64 {

using text::base64::Alphabet;
using text::base64::decode;
using text::base64::decode_into;
using text::base64::decoded_size;
using text::base64::Padded;
using text::base64::Padding;
using text::base64::Rules;
using text::base64::STANDARD_PADDED;
inline std::string encode(const unsigned char* bytes, std::size_t count, Alphabet alphabet = Alphabet::standard,
                          Padded padded = Padded::yes) {
  return text::base64::encode({bytes, count}, alphabet, padded);
}

}  // namespace halvane::hash::base64
