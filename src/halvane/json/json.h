// JSON as this system exchanges it: a bounded parser into ordered values (member order matters everywhere),
// the canonical writer that signatures and digests are made over, and the Python-default writer of stored files,
// facts and log lines. nlohmann's own dump is not byte-compatible with either and is never used for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane::json {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_DEPTH = 128;

// Parses one JSON document (RFC 8259, strict UTF-8, no NaN/Infinity literals, trailing white space only).
// Throws ValueError when the text is larger than max_bytes, nested deeper than max_depth, or not JSON.
// Duplicate member names keep the last value, in the position of the first. Containers are sized exactly. Integers
// outside the 64-bit ranges keep their exact digits (see big_integer), up to the size of the largest double (about 308
// digits): beyond that, like 1e400, a number is refused as too large. A leading byte order mark and lone surrogate
// escapes ("\ud800") are refused. Error texts say where and what went wrong but never quote the text.
Json parse(std::string_view text, std::size_t max_bytes, int max_depth = MAX_DEPTH);
// parse, less the top object's members named in `left_out` (none of their values is built), for a reader that
// wants only the small members of a large document. Fails as parse would for the whole text.
Json parse_without(std::string_view text, std::size_t max_bytes, std::span<const std::string_view> left_out,
                   int max_depth = MAX_DEPTH);
// parse and Document keep their working buffers between calls (several times the size of the largest text read
// so far), and Document the buffers of the last large document let go, since setting them up again costs a large
// text a good part of its reading time, and far more where the system's pages are dear. For a caller that has
// just read a large text it reads rarely (a plan), and for the hub's hand-back of memory after a busy spell:
// gives back what has grown beyond what small texts need. Blocks while a document is being read with them.
void release_spare_memory();

// Integers beyond 64 bits are held as a tagged value whose exact digits the writers print unchanged: a binary
// value (nlohmann's byte container) carrying the decimal text and the private subtype BIG_INTEGER_SUBTYPE.
// big_integer takes "-?(0|[1-9][0-9]*)" (else ValueError); digits that fit 64 bits give an ordinary integer, so
// one number has one form. Only is_integer and the writers below know the tag: nlohmann's dump() does not.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0xB161;
Json big_integer(std::string_view digits);
bool is_big_integer(const Json& value);
std::string big_integer_digits(const Json& value);  // precondition: is_big_integer(value)
// Any JSON integer, big or not, but never a boolean.
bool is_integer(const Json& value);

// Python json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False): keys sorted by code
// point, raw UTF-8, exact integers, floats as Python repr, NaN/Infinity as Python writes them.
// Throws ValueError for invalid UTF-8 (a lone surrogate included) or nesting deeper than CANONICAL_DEPTH.
// size_hint: the length expected, reserved before writing (the size of the text a value was read from is a good
// first guess); a wrong guess costs only time.
inline constexpr int CANONICAL_DEPTH = 512;
std::string canonical(const Json& value, std::size_t size_hint = 0);
// A member left out while writing: `field` of the top object's member `block` when that is an object, or of each
// object in it when it is a list (nothing else is touched). It spares copying a large value to write it without
// a few small members.
struct LeftOut {
  std::string_view block;
  std::string_view field;
};
// The canonical text appended to `out`, for a caller that writes it inside a larger text it has reserved, less
// the members named in left_out. When it throws, `out` holds what was written before the fault.
void append_canonical(std::string& out, const Json& value, std::span<const LeftOut> left_out = {});

struct DumpOptions {
  bool sort_keys = false;
  bool ensure_ascii = true;         // \uXXXX (lower-case hex, surrogate pairs) for everything beyond ASCII
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
};
// Python's json.dumps with these options; the defaults are Python's own defaults. Refuses what canonical
// refuses (ValueError for invalid UTF-8 or nesting deeper than CANONICAL_DEPTH). size_hint as for canonical.
std::string dumps(const Json& value, const DumpOptions& options = {}, std::size_t size_hint = 0);

// Python repr() of a float: shortest round-trip digits, positional for exponents -4..15 with ".0" when
// integral, else "1e+16" / "1e-05"; "nan", "inf", "-inf" (the writers map those to NaN/Infinity/-Infinity).
std::string float_repr(double value);

// Python round(): half to even on the exact binary value. ndigits must not be negative (ValueError); NaN and
// the infinities come back unchanged. The whole-number form throws ValueError for a non-finite value or one
// outside long long.
double round_half_even(double value, int ndigits);
long long round_half_even(double value);

}  // namespace halvane::json
