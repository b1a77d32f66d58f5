#include "halvane/server/error_code_page.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <variant>

#include "halvane/argparse.h"
#include "halvane/error_types.h"
#include "halvane/text/ascii.h"
#include "halvane/text/text.h"

namespace halvane::server {
namespace {

constexpr std::string_view PROGRAM = "halvane-error-codes";
constexpr std::string_view ENUM_HEADER = "src/halvane/errors.h";
constexpr std::string_view GATE = "scripts/test";
constexpr std::string_view DOC_MARKER = "///<";
constexpr std::string_view ENUM_OPENING = "enum class ErrorCode";

// Lines 1 to 24 of the document, each ending with a line feed.
std::string doc_preamble() {
  std::string text;
  text += "# Error codes\n";
  text += "\n";
  text += "Generated from the `ErrorCode` enum in `" + std::string(ENUM_HEADER) + "` by\n";
  text += "`" + std::string(PROGRAM) + " --write docs/error-codes.md` (`make docs-errors`). Do not edit it by\n";
  text += "hand: `" + std::string(GATE) + "` runs `--check` against the enum and fails when the two disagree.\n";
  text += "\n";
  text += "Every failure the API reports uses one envelope:\n";
  text += "\n";
  text += "```json\n";
  text += "{\n";
  text += "  \"error\": {\n";
  text += "    \"code\": \"VALIDATION_FAILED\",\n";
  text += "    \"message\": \"The request did not validate\",\n";
  text += "    \"field\": \"tz\",\n";
  text +=
      "    \"details\": [{\"type\": \"value_error\", \"loc\": [\"body\", \"tz\"], "
      "\"msg\": \"not an IANA timezone\"}],\n";
  text += "    \"requestId\": \"req_0f1e2d3c4b5a\"\n";
  text += "  }\n";
  text += "}\n";
  text += "```\n";
  text += "\n";
  text += "`code`, `message` and `requestId` are always there; `field` and `details` are left out when\n";
  text += "there is nothing to put in them. `requestId` is the id the service echoes in `X-Request-Id`, so\n";
  text += "a reader quotes one short string and the operator finds every log line of that request. A `429`\n";
  text += "or a `503` also carries `Retry-After`.\n";
  return text;
}

constexpr std::string_view TABLE_HEAD = "| Code | HTTP | Meaning | Raised by |\n| --- | --- | --- | --- |";
constexpr std::string_view DOC_FOOTER =
    "A code is never repurposed and never removed. A new one is added to the `ErrorCode` enum with\n"
    "its meaning, its status and who raises it, and this table is rendered again.\n";

std::string expand_tabs(std::string_view line) {
  std::string out;
  std::size_t column = 0;
  for (char c : line) {
    if (c == '\t') {
      std::size_t spaces = 8 - column % 8;
      out.append(spaces, ' ');
      column += spaces;
    } else {
      out += c;
      ++column;
    }
  }
  return out;
}

// A documentation text cleaned as documentation is: tabs expanded, the indentation common to the lines after
// the first removed, the first line's own indentation removed, leading and trailing empty lines dropped.
std::vector<std::string> clean_doc(std::string_view raw) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = raw.find('\n', start);
    lines.push_back(expand_tabs(raw.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t margin = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto content = lines[i].find_first_not_of(' ');
    if (content != std::string::npos) margin = std::min(margin, content);
  }
  lines[0] = std::string(text::lstrip(lines[0]));
  if (margin != std::string::npos) {
    for (std::size_t i = 1; i < lines.size(); ++i) lines[i] = lines[i].size() > margin ? lines[i].substr(margin) : "";
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

bool is_identifier_start(char c) { return text::ascii::is_letter(c) || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || text::ascii::is_digit(c); }

// The lines of the body of `enum class ErrorCode { ... };`, or none when the text defines no such enum.
std::optional<std::vector<std::string_view>> enum_body(std::string_view header) {
  const auto lines = text::split_lines(header);
  std::size_t first = 0;
  bool found = false;
  for (; first < lines.size(); ++first) {
    std::string_view line = text::lstrip(lines[first]);
    if (line.starts_with(ENUM_OPENING) &&
        (line.size() == ENUM_OPENING.size() || !is_identifier_char(line[ENUM_OPENING.size()]))) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The body opens at the first "{" on or after that line and closes at a line that begins with "};".
  std::vector<std::string_view> body;
  bool open = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!open) {
      auto brace = line.find('{');
      if (brace == std::string_view::npos) continue;
      open = true;
      line = line.substr(brace + 1);
      if (text::strip(line).empty()) continue;
    }
    if (text::lstrip(line).starts_with("};")) return body;
    body.push_back(line);
  }
  return std::nullopt;
}

// The enumerator names a line of the body defines, in order ("A," or "A = 3, B,"), with any comment dropped.
std::vector<std::string_view> enumerators_on(std::string_view line) {
  line = line.substr(0, line.find("//"));
  std::vector<std::string_view> names;
  while (!line.empty()) {
    auto comma = line.find(',');
    std::string_view item = text::strip(line.substr(0, comma));
    if (!item.empty() && is_identifier_start(item.front())) {
      std::size_t end = 1;
      while (end < item.size() && is_identifier_char(item[end])) ++end;
      names.push_back(item.substr(0, end));
    }
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw OSError("cannot read " + path + ": " + std::strerror(errno));
  return content.str();
}

}  // namespace

std::optional<std::string_view> label_of(std::string_view line) {
  if (line.starts_with("HTTP:")) return "status";
  if (line.starts_with("Raised by:")) return "raised_by";
  return std::nullopt;
}

CodeDoc parse_doc(std::string_view name, std::string_view raw) {
  std::vector<std::string> meaning;
  std::map<std::string, std::vector<std::string>, std::less<>> fields;
  std::vector<std::string>* current = &meaning;
  for (const auto& cleaned : clean_doc(raw)) {
    for (std::string_view part : text::split_lines(cleaned)) {
      std::string_view line = text::strip(part);
      if (line.empty()) continue;
      if (auto key = label_of(line)) {
        std::string_view rest = line.substr(line.find(':') + 1);
        auto& field = fields[std::string(*key)];
        field = {std::string(text::strip(rest))};
        current = &field;
      } else {
        current->emplace_back(line);
      }
    }
  }
  const std::string who(name);
  for (const char* key : {"status", "raised_by"}) {
    if (!fields.contains(key)) throw ValueError(who + "'s docstring has no " + key + " line");
  }
  if (meaning.empty()) throw ValueError(who + "'s docstring says nothing about what it means");
  CodeDoc doc{who, join(fields["status"], " "), join(meaning, " "), join(fields["raised_by"], " ")};
  // A "|" would split the row into more cells: the check could then never see the row, so refuse it here.
  for (const std::string* cell : {&doc.status, &doc.meaning, &doc.raised_by}) {
    if (cell->find('|') != std::string::npos) {
      throw ValueError(who + "'s docstring holds a \"|\", which would break its row of the table");
    }
  }
  return doc;
}

std::vector<CodeDoc> member_docs(const EnumSource& source) {
  auto body = enum_body(source.header_text);
  if (!body) throw ValueError("ErrorCode's source did not parse as a class definition");

  std::vector<CodeDoc> docs;
  std::optional<std::string_view> pending;
  std::string text_run;  // the documentation lines being read, markers removed
  bool in_run = false;
  auto end_run = [&] {
    if (!in_run) return;
    in_run = false;
    if (pending) docs.push_back(parse_doc(*pending, text_run));
    pending.reset();  // a second text under the same member is passed over
    text_run.clear();
  };
  for (std::string_view line : *body) {
    std::string_view content = text::lstrip(line);
    if (content.starts_with(DOC_MARKER)) {
      content.remove_prefix(DOC_MARKER.size());
      if (content.starts_with(' ')) content.remove_prefix(1);
      if (in_run) text_run += '\n';
      text_run += content;
      in_run = true;
      continue;
    }
    end_run();
    for (auto name : enumerators_on(content)) pending = name;
  }
  end_run();

  std::set<std::string, std::less<>> documented;
  for (const auto& doc : docs) documented.insert(doc.code);
  std::vector<std::string> missing;
  for (auto member : source.members) {
    if (!documented.contains(member)) missing.emplace_back(member);
  }
  if (!missing.empty()) throw ValueError("ErrorCode members without a docstring: " + join(missing, ", "));
  return docs;
}

std::string render_document(const EnumSource& source) {
  std::vector<std::string> rows;
  for (const auto& doc : member_docs(source)) {
    rows.push_back("| `" + doc.code + "` | " + doc.status + " | " + doc.meaning + " | " + doc.raised_by + " |");
  }
  return doc_preamble() + "\n" + std::string(TABLE_HEAD) + "\n" + join(rows, "\n") + "\n\n" + std::string(DOC_FOOTER);
}

CodeRows rows_in(std::string_view text) {
  CodeRows rows;
  for (std::string_view line : text::split_lines(text)) {
    if (line.empty() || line.front() != '|') continue;
    std::string_view inner = text::strip(line);
    while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
    std::vector<std::string> cells;
    while (true) {
      auto bar = inner.find('|');
      cells.emplace_back(text::strip(inner.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      inner.remove_prefix(bar + 1);
    }
    if (cells.size() != 4 || cells[0].empty() || cells[0].front() != '`' || cells[0].back() != '`') continue;
    std::string_view code = cells[0];
    while (!code.empty() && code.front() == '`') code.remove_prefix(1);
    while (!code.empty() && code.back() == '`') code.remove_suffix(1);
    rows[std::string(code)] = {cells[1], cells[2], cells[3]};
  }
  return rows;
}

int write_document(const std::string& path, const EnumSource& source, std::ostream& out) {
  const std::string document = render_document(source);  // a refusal leaves the file as it was
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw OSError("cannot write " + path + ": " + std::strerror(errno));
  file << document;
  file.close();
  if (!file) throw OSError("cannot write " + path + ": " + std::strerror(errno));
  out << "error codes: wrote " << source.members.size() << " codes to " << path << "\n";
  return 0;
}

int check_document(const std::string& path, const EnumSource& source, std::ostream& out, std::ostream& err) {
  std::error_code failed;
  const std::filesystem::file_status info = std::filesystem::status(path, failed);
  if (failed) {
    const int error = failed.value();
    if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
      throw OSError("cannot read " + path + ": " + std::strerror(error));
    }
    err << "error codes: " << path << " does not exist; run make docs-errors\n";
    return 1;
  }
  if (std::filesystem::is_directory(info)) throw OSError("cannot read " + path + ": " + std::strerror(EISDIR));
  const CodeRows expected = rows_in(render_document(source));
  const std::string file_text = read_file(path);
  if (!text::valid_utf8(file_text)) throw ValueError(path + " is not UTF-8 text");
  const CodeRows actual = rows_in(file_text);

  std::set<std::string> codes;
  for (const auto& [code, cells] : expected) codes.insert(code);
  for (const auto& [code, cells] : actual) codes.insert(code);
  auto triple = [](const std::array<std::string, 3>& cells) { return cells[0] + " | " + cells[1] + " | " + cells[2]; };
  std::vector<std::string> noted;
  for (const auto& code : codes) {
    auto want = expected.find(code);
    auto have = actual.find(code);
    if (have == actual.end()) {
      noted.push_back("  " + code + ": in ErrorCode, missing from " + path);
    } else if (want == expected.end()) {
      noted.push_back("  " + code + ": in " + path + ", not in ErrorCode");
    } else if (want->second != have->second) {
      noted.push_back("  " + code + ": row differs");
      noted.push_back("      enum: " + triple(want->second));
      noted.push_back("      file: " + triple(have->second));
    }
  }
  if (!noted.empty()) {
    err << "error codes: " << path << " does not match ErrorCode\n";
    for (const auto& line : noted) err << line << "\n";
    err << "  run: make docs-errors\n";
    return 1;
  }
  out << "error codes: " << expected.size() << " codes, " << path << " matches ErrorCode\n";
  return 0;
}

int error_codes_main(const std::vector<std::string>& args, const EnumSource& source, std::ostream& out,
                     std::ostream& err) {
  argparse::Parser parser(std::string(PROGRAM), "Render docs/error-codes.md from the ErrorCode enum, or check it.");
  parser.add_option("--write", "PATH", "write the document to PATH");
  parser.add_option("--check", "PATH", "exit 1 when PATH is stale");
  parser.add_exclusive_group({"--write", "--check"}, /*required=*/true);
  const argparse::Outcome outcome = parser.parse(args);
  if (const auto* exit = std::get_if<argparse::Exit>(&outcome)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }
  const auto& parsed = std::get<argparse::Args>(outcome);
  try {
    if (auto path = parsed.value("write")) return write_document(*path, source, out);
    return check_document(*parsed.value("check"), source, out, err);
  } catch (const std::exception& error) {
    err << error.what() << "\n";
    return 1;
  }
}

}  // namespace halvane::server
