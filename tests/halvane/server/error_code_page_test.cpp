/*
 * Tests the tool that renders the comments under ErrorCode's enumerators as a Markdown table and
 * checks a stored table against them. One comment is split into its fields by parse_doc,
 * member_docs gathers the texts of a whole enum from header text, and rows_in reads rows back out
 * of a document. The first tests feed these steps small made-up texts. The later ones run the
 * whole command through run(), on the project's own header and in a temporary directory, and look
 * at status, both streams and the file left behind.
 */
#include "halvane/server/error_code_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvane/error_types.h"
#include "halvane/errors.h"
#include "halvane/text/text.h"
#include "support/hub_process.h"

namespace {

namespace fs = std::filesystem;
using halvane::server::CodeDoc;
using halvane::server::EnumSource;
using halvane::server::error_codes_main;
using halvane::server::member_docs;
using halvane::server::parse_doc;
using halvane::server::rows_in;
using testing::HasSubstr;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Changes the first occurrence only. A missing piece fails the test but returns the text
// unchanged; ASSERT_NE cannot be used here, as it returns without a value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Turns a refusal into text to compare. A step that throws nothing gives "(accepted)", which no
// expected message equals; an exception of another type passes through and fails the test.
std::string refusal_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const halvane::ValueError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(ErrorCodePage, ParseDocSplitsMeaningAndLabelledFields) {
  struct Case {
    const char* name;
    const char* raw;
    CodeDoc doc;
  };
  // A field runs on until the next label, its lines joined by one blank, so "HTTP: -", an empty
  // line and "more" give "- more". A label with nothing after it contributes an empty first piece:
  // "HTTP:" and then "503" give " 503", with the blank in front.
  const Case cases[] = {
      {"plain", "Means a thing.\nHTTP: 404\nRaised by: the router.", {"X", "404", "Means a thing.", "the router."}},
      {"raiser first", "Means.\nRaised by: a\n  and b\nHTTP: 409", {"X", "409", "Means.", "a and b"}},
      {"paragraphs and a field continued after a blank",
       "One.\n\nTwo.\nHTTP: -\n\n  more\nRaised by: x",
       {"X", "- more", "One. Two.", "x"}},
      {"other case or a blank before the colon opens nothing",
       "Means.\nhttp: 1\nHTTP : 2\nHTTP: 3\nRaised by: r",
       {"X", "3", "Means. http: 1 HTTP : 2", "r"}},
      {"value on the next line", "Means.\nHTTP:\n  503\nRaised by: r", {"X", " 503", "Means.", "r"}},
      {"a repeated label keeps its last occurrence",
       "Means.\nHTTP: 1\nRaised by: r\nHTTP: 2\nand on",
       {"X", "2 and on", "Means.", "r"}},
      {"tabs and common indentation", "\tMeans.\n\t  HTTP: 4\n\t  Raised by: r\n", {"X", "4", "Means.", "r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_doc("X", c.raw), c.doc);
  }
}

TEST(ErrorCodePage, ParseDocRefusesIncompleteTextsAndTableBreakingBars) {
  struct Case {
    const char* raw;
    const char* message;
  };
  // With both fields absent the status is the one named, so the order of the checks shows in the
  // message. A bar is refused in the meaning and in the raiser alike.
  const Case cases[] = {
      {"HTTP: 1\nRaised by: r", "X's docstring says nothing about what it means"},
      {"Means.\nHTTP: 1", "X's docstring has no raised_by line"},
      {"Means.\nRaised by: r", "X's docstring has no status line"},
      {"Means.", "X's docstring has no status line"},
      {"Means a | b.\nHTTP: 1\nRaised by: r", "X's docstring holds a \"|\", which would break its row of the table"},
      {"Means.\nHTTP: 1\nRaised by: r|s", "X's docstring holds a \"|\", which would break its row of the table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(refusal_of([&] { parse_doc("X", c.raw); }), c.message);
  }
}

TEST(ErrorCodePage, MemberDocsFollowTheCommentsUnderEachEnumerator) {
  const std::string header = R"(// An enum's own description documents no member.
enum class ErrorCode {
  ///< Stray text before any member.
  ///< HTTP: 1
  ///< Raised by: nobody
  FIRST,
  ///< First code.
  ///< HTTP: 400
  ///< Raised by: a
  // an ordinary comment and a blank line pass over

  ///< A second text under the same member is passed over.
  SECOND = 7,  // a value and a comment of its own
  // a comment between member and text leaves the member pending
  ///< Second code.
  ///< HTTP: -
  ///< Raised by: b
  UNDOCUMENTED,
  THIRD,
  ///< Third code.
  ///< HTTP: 500
  ///< Raised by: c
};
)";
  // The list of members decides who needs a text: UNDOCUMENTED has none in the header, but is not
  // listed here and so raises no complaint.
  EnumSource source{header, {"FIRST", "SECOND", "THIRD"}};
  auto docs = member_docs(source);
  EXPECT_EQ(docs, (std::vector<CodeDoc>{{"FIRST", "400", "First code.", "a"},
                                        {"SECOND", "-", "Second code.", "b"},
                                        {"THIRD", "500", "Third code.", "c"}}));

  source.members = {"FIRST", "UNDOCUMENTED", "SECOND", "ALSO_MISSING", "THIRD"};
  // Missing names come in the order of the list, whether the header has the enumerator without a
  // text, as for UNDOCUMENTED, or lacks it altogether, as for ALSO_MISSING.
  EXPECT_EQ(refusal_of([&] { member_docs(source); }),
            "ErrorCode members without a docstring: UNDOCUMENTED, ALSO_MISSING");

  // A malformed text is reported before any missing one.
  const std::string malformed = replaced(header, "///< Raised by: c", "///< Raised by: c\n  ///< HTTP: |");
  // The added line repeats a label, and the last one wins, so THIRD's status becomes "|" in place
  // of 500. The same two members are still missing, yet only the bar is reported.
  EXPECT_EQ(refusal_of([&] {
              member_docs({malformed, source.members});
            }),
            "THIRD's docstring holds a \"|\", which would break its row of the table");

  // The name must match whole: ErrorCodes is not ErrorCode. The next header has the right name but
  // lacks its closing brace.
  EXPECT_EQ(refusal_of([&] {
              member_docs({"enum class ErrorCodes {\n  A,\n};\n", {"A"}});
            }),
            "ErrorCode's source did not parse as a class definition");
  EXPECT_EQ(refusal_of([&] {
              member_docs({"enum class ErrorCode {\n  A,\n", {"A"}});
            }),
            "ErrorCode's source did not parse as a class definition");
}

TEST(ErrorCodePage, RowsAreReadOnlyFromWellFormedCodeLines) {
  const std::string text =
      "| Code | HTTP | Meaning | Raised by |\r\n"
      "| --- | --- | --- | --- |\r\n"
      "|  `A`  |  404 |  Gone.  | r |\r\n"
      " | `INDENTED` | 1 | m | r |\n"
      "| `SPLIT` | 1 | a | b | r |\n"
      "| B | 1 | m | r |\n"
      "|`C`|2|m|r|\r"
      "| `A` | 410 | Gone for good. | r |\n"
      "prose | `D` | 1 | m | r |\n";
  auto rows = rows_in(text);
  // `A` stands twice and the later row wins, so 410 replaces 404. `C` needs no blanks around its
  // cells, and a lone \r ends its line. The rest are passed over: a blank or prose before the
  // first bar, a fifth cell, or a code without backquotes.
  EXPECT_EQ(rows, (halvane::server::CodeRows{{"A", {"410", "Gone for good.", "r"}}, {"C", {"2", "m", "r"}}}));
}

// A document's lines are cut as Python's str.splitlines() cuts them: each break it knows ends a row, and no other
// character does.
TEST(ErrorCodePage, RowsEndAtEveryLineBreakPythonKnows) {
  // With a break between them the two rows count as two. Without one they form a single line of
  // too many cells, which is no row at all, hence 0 and not 1.
  auto rows = [](std::string_view between) {
    return rows_in("| `A` | 1 | m | r |" + std::string(between) + "| `B` | 2 | m | r |").size();
  };
  for (std::string_view end : {"\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\n\r"}) {
    EXPECT_EQ(rows(end), 2u) << halvane::text::repr(end);
  }
  for (std::string_view other : {"\x1f", "\t", "\xC2\xA0", "\xE2\x80\x8B", "\xE2\x80\xAA"}) {
    EXPECT_EQ(rows(other), 0u) << halvane::text::repr(other);
  }
}

// The real enum, as the tool sees it: the header's text and the compiled member names.
struct RealEnum {
  // Read from the source tree at run time, so HALVANE_SOURCE_DIR has to name a checkout that
  // matches the compiled names.
  std::string header = read(fs::path(HALVANE_SOURCE_DIR) / "src/halvane/errors.h");
  EnumSource source() const {
    return {header, std::vector<std::string_view>(halvane::ERROR_CODE_NAMES.begin(), halvane::ERROR_CODE_NAMES.end())};
  }
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun run(const std::vector<std::string>& args, const EnumSource& source) {
  std::ostringstream out, err;
  int status = error_codes_main(args, source, out, err);
  return {status, out.str(), err.str()};
}

TEST(ErrorCodePage, WriteThenCheckAndTheLayoutOfTheDocument) {
  RealEnum real;
  halvane::test::TempDir dir;
  const std::string path = (dir.path() / "ec.md").string();
  ToolRun wrote = run({"--write", path}, real.source());
  EXPECT_EQ(wrote.status, 0);
  EXPECT_EQ(wrote.out, "error codes: wrote 176 codes to " + path + "\n");

  const std::string document = read(path);
  std::vector<std::string> lines;
  std::istringstream split(document);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // 27 lines come before the first row, the last two being the table's head; then 176 rows and 3
  // closing lines. The first row is thus lines[27] and the last lines[202]. A code added to the
  // enum changes each 176 in this test.
  ASSERT_EQ(lines.size(), 27u + 176u + 3u);
  EXPECT_EQ(lines[0], "# Error codes");
  EXPECT_EQ(lines[25], "| Code | HTTP | Meaning | Raised by |");
  EXPECT_EQ(lines[26], "| --- | --- | --- | --- |");
  EXPECT_THAT(lines[27], testing::StartsWith("| `VALIDATION_FAILED` | 422 | "));
  EXPECT_THAT(lines[27 + 175], testing::StartsWith("| `MASJIDBOX_MASJID_GONE` | "));
  EXPECT_EQ(lines.back(), "its meaning, its status and who raises it, and this table is rendered again.");
  EXPECT_TRUE(document.ends_with("again.\n") && !document.ends_with("\n\n"));

  ToolRun checked = run({"--check", path}, real.source());
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out, "error codes: 176 codes, " + path + " matches ErrorCode\n");
  EXPECT_EQ(checked.err, "");

  // Prose and line breaks are not compared: only the code rows are.
  std::string crlf;
  for (char c : replaced(document, "Every failure the API reports uses one envelope:", "Reworded.")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write(path, crlf);
  EXPECT_EQ(run({"--check", path}, real.source()).status, 0);
}

TEST(ErrorCodePage, CheckReportsEveryDifferenceInCodePointOrder) {
  RealEnum real;
  halvane::test::TempDir dir;
  const std::string path = (dir.path() / "ec.md").string();
  ASSERT_EQ(run({"--write", path}, real.source()).status, 0);
  const std::string document = read(path);
  const auto rows = rows_in(document);
  const auto& not_found = rows.at("NOT_FOUND");
  const auto& in_use = rows.at("AUDIO_IN_USE");

  std::string stale = replaced(document, "| `NOT_FOUND` | 404 |", "| `NOT_FOUND` |  999 |");
  // Built from the cells read back, this must equal the written row to the character, or
  // replaced() finds nothing and fails.
  const std::string in_use_row = "| `AUDIO_IN_USE` | " + in_use[0] + " | " + in_use[1] + " | " + in_use[2] + " |\n";
  stale = replaced(stale, in_use_row, "");
  stale = replaced(stale, "| `RATE_LIMITED`", "| `BOGUS` | 1 | x | y |\n| `RATE_LIMITED`");
  write(path, stale);

  ToolRun checked = run({"--check", path}, real.source());
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "");
  // Each kind of difference has its form: a dropped row and an unknown one take one line, a
  // changed one shows both versions in full. The final line names the command that renders the
  // document again.
  EXPECT_EQ(checked.err, "error codes: " + path + " does not match ErrorCode\n" +
                             "  AUDIO_IN_USE: in ErrorCode, missing from " + path + "\n" + "  BOGUS: in " + path +
                             ", not in ErrorCode\n" + "  NOT_FOUND: row differs\n" + "      enum: 404 | " +
                             not_found[1] + " | " + not_found[2] + "\n" + "      file: 999 | " + not_found[1] + " | " +
                             not_found[2] + "\n" + "  run: make docs-errors\n");
}

TEST(ErrorCodePage, MissingUnreadableAndRefusedRunsFailWithoutTouchingTheDocument) {
  RealEnum real;
  halvane::test::TempDir dir;
  const std::string missing = (dir.path() / "nowhere.md").string();
  ToolRun absent = run({"--check", missing}, real.source());
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "error codes: " + missing + " does not exist; run make docs-errors\n");
  // Nothing is rendered for a missing document, so even a broken enum gives the same answer.
  EXPECT_EQ(run({"--check", missing}, {"no enum here", {}}).err, absent.err);

  const std::string binary = (dir.path() / "binary.md").string();
  // The byte \xff is never valid in UTF-8, so this row cannot be read as text.
  write(binary, "| `A` | \xff | m | r |\n");
  ToolRun not_text = run({"--check", binary}, real.source());
  EXPECT_EQ(not_text.status, 1);
  // Only the status and the absence of this phrase are fixed: an unreadable file must not pass for
  // a stale one, whatever the message says.
  EXPECT_THAT(not_text.err, testing::Not(HasSubstr("does not match")));
  ToolRun directory = run({"--check", dir.path().string()}, real.source());
  EXPECT_EQ(directory.status, 1);
  EXPECT_THAT(directory.err, testing::Not(HasSubstr("does not match")));

  const std::string kept = (dir.path() / "kept.md").string();
  write(kept, "as it was");
  // The refusal has to come before the file is opened for writing, since truncating it would
  // already lose the old text.
  ToolRun refused = run({"--write", kept}, {real.header, {"VALIDATION_FAILED", "NOT_A_DOCUMENTED_MEMBER"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ErrorCode members without a docstring: NOT_A_DOCUMENTED_MEMBER\n");
  EXPECT_EQ(read(kept), "as it was");

  ToolRun no_directory = run({"--write", (dir.path() / "no/such/dir.md").string()}, real.source());
  EXPECT_EQ(no_directory.status, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(ErrorCodePage, CommandLineWantsExactlyOneOfWriteAndCheck) {
  RealEnum real;
  // In turn: no option, both options, an option without its path, one argument too many, and an
  // unknown option. Status 2 sets a misused command apart from a failed run, which gives 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--write", "a", "--check", "b"}, {"--check"}, {"--check", "a", "extra"}, {"--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ToolRun refused = run(args, real.source());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, testing::StartsWith("usage: halvane-error-codes"));
  }
  ToolRun help = run({"--help"}, real.source());
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Render docs/error-codes.md from the ErrorCode enum, or check it."));
  EXPECT_THAT(help.out, HasSubstr("write the document to PATH"));
  EXPECT_THAT(help.out, HasSubstr("exit 1 when PATH is stale"));
}

}  // namespace
