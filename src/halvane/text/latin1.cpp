#include "halvane/text/latin1.h"

#include "halvane/text/text.h"

namespace halvane::text {

bool is_latin1_space(char byte) { return is_space(static_cast<unsigned char>(byte)); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

}  // namespace halvane::text
