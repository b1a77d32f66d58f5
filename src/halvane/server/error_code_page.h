// The error-code page, docs/error-codes.md, rendered from the documentation comments written under each
// member of ErrorCode, and checked against them so that the two cannot drift apart. The comments are read from
// the text of the header that defines the enum (the tool carries it, built in), not from the compiled enum,
// which keeps no documentation at run time.
#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::server {

// One row of the document.
struct CodeDoc {
  std::string code;
  std::string status;     // the "HTTP:" field
  std::string meaning;    // the lines before the first label
  std::string raised_by;  // the "Raised by:" field
  bool operator==(const CodeDoc&) const = default;
};

// What the documents are made from: the text of the header that defines the enum, and the enum's member names
// in their order.
struct EnumSource {
  std::string_view header_text;
  std::vector<std::string_view> members;
};

// The field key a trimmed line opens ("status" for "HTTP:", "raised_by" for "Raised by:", tried in that order,
// exact case, nothing between label and colon), or none.
std::optional<std::string_view> label_of(std::string_view line);

// One member's documentation text (the comment lines with their "///<" marker removed) split into its row.
// Throws ValueError when the status or the raiser is missing, when it says nothing about what the code means,
// or when a cell would hold "|" (which would split the row and hide it from the check).
CodeDoc parse_doc(std::string_view name, std::string_view raw);

// The rows of every documented member, in the order of the header. Throws ValueError when the header holds no
// `enum class ErrorCode` definition, when a documentation text is refused (the first in source order), or when
// members have no documentation (all of them named, in the enum's order).
std::vector<CodeDoc> member_docs(const EnumSource& source);

// The whole document.
std::string render_document(const EnumSource& source);

// The code rows of a document's text: code -> (status, meaning, raiser), each cell trimmed.
using CodeRows = std::map<std::string, std::array<std::string, 3>>;
CodeRows rows_in(std::string_view text);

// --write PATH and --check PATH; each answers the exit status. Failures to render or to read or write a file
// are thrown (the caller reports them and exits 1).
int write_document(const std::string& path, const EnumSource& source, std::ostream& out);
int check_document(const std::string& path, const EnumSource& source, std::ostream& out, std::ostream& err);

// The tool's command line (arguments without the program's name): 0 written or matching, 1 stale, missing or
// failed, 2 for a command line the parser refuses.
int error_codes_main(const std::vector<std::string>& args, const EnumSource& source, std::ostream& out,
                     std::ostream& err);

}  // namespace halvane::server
