// What the owner is shown before a tool server may run, and what can never be shown.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korvelith_lib/mcp/registry.hpp"

namespace {

namespace mcp = korvelith_lib::mcp;
using mcp::McpServerConfig;

// The messages are compared in full, so a change of wording in the registry must be made here too.
// The first four stand in the order in which the rules are applied.
constexpr const char* kSlug = "server id must be a short slug (a-z, 0-9, '-', at most 32 characters)";
constexpr const char* kCommand = "server command is required";
constexpr const char* kName = "server name must be at most 64 characters";
constexpr const char* kHidden = "server config contains invisible or direction-changing characters";
constexpr const char* kLarge = "server config too large for native approval";

// An approvable configuration that the tests alter one part at a time. The environment is written
// with TOKEN before HOME, so the sorted output below differs from the order given.
McpServerConfig base() {
  return McpServerConfig{"files", "Files", "node", {"server.js", "--root=/tmp"}, {{"TOKEN", "abc"}, {"HOME", "/h"}}};
}

// Repeats a whole string, so a character of several UTF-8 bytes can be repeated. The std::string
// fill constructor takes a single byte.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Compares the entire dialog text, so neither an added nor a missing line can slip by.
TEST(ApprovalText, ShowsTheWholeConfigurationWithQuotedValuesAndSortedNames) {
  auto text = mcp::approval_text(base());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "Allow this program to run on your computer whenever this MCP server is enabled? It has your account's "
            "full access.\n"
            "\n"
            "Command: \"node\"\n"
            "Arguments:\n"
            "  \"server.js\"\n"
            "  \"--root=/tmp\"\n"
            "Environment:\n"
            "  \"HOME\"=\"/h\"\n"
            "  \"TOKEN\"=\"abc\"\n"
            "\n"
            "Server: \"Files\" (files)\n"
            "\n"
            "Only approve configurations you trust.");

  // Empty lists are written as `none` on the heading's own line. The blanks around the command are
  // kept and made visible by the quotes, and an empty name is still shown as a pair of quotes.
  McpServerConfig bare{"x", "", " node ", {}, {}};
  auto plain = mcp::approval_text(bare);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->find("\n\nCommand: \" node \"\nArguments: none\nEnvironment: none\n\nServer: \"\" (x)\n\n"),
            std::string::npos)
      << *plain;
}

// Escaping keeps an argument with a line feed from starting a new line in the dialog, where it
// could pass for another argument or heading.
TEST(ApprovalText, ValuesAreJsonLiteralsOnOneLine) {
  auto c = base();
  // Control bytes below 0x20 come out as escapes, while 0x7f, the accented letter and U+200A stay
  // as raw bytes. U+200A is the neighbour of U+200B, which the next test expects to be refused.
  c.args = {"a\nb", "tab\there", "q\"uote\\", "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x80\x8a"};
  auto text = mcp::approval_text(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("  \"a\\nb\"\n  \"tab\\there\"\n  \"q\\\"uote\\\\\"\n  \"\\u0001\\u001f\x7f\"\n"
                       "  \"caf\xc3\xa9 \xe2\x80\x8a\"\n"),
            std::string::npos)
      << *text;
}

// Each case changes the approvable base. Cases that break two rules at once fix the order: the
// answer must be that of the earlier rule.
TEST(ApprovalText, RulesRunInOrderAndTheFirstFailureIsTheAnswer) {
  struct Case {
    const char* what;
    std::function<void(McpServerConfig&)> change;
    const char* error;  // null: approvable
  };
  // UTF-8 bytes of U+200B, U+202E, U+FEFF and U+00A0. The first three are refused wherever the
  // cases put them; the no-break space is accepted.
  const std::string zwsp = "\xe2\x80\x8b", rlo = "\xe2\x80\xae", bom = "\xef\xbb\xbf", nbsp = "\xc2\xa0";
  const Case cases[] = {
      {"one letter", [](auto& c) { c.id = "a"; }, nullptr},
      {"digits and inner hyphens", [](auto& c) { c.id = "a--9"; }, nullptr},
      {"32 characters", [](auto& c) { c.id = std::string(32, 'a'); }, nullptr},
      {"33 characters", [](auto& c) { c.id = std::string(33, 'a'); }, kSlug},
      {"empty id", [](auto& c) { c.id = ""; }, kSlug},
      {"leading hyphen", [](auto& c) { c.id = "-a"; }, kSlug},
      {"trailing hyphen", [](auto& c) { c.id = "a-"; }, kSlug},
      {"upper case", [](auto& c) { c.id = "aB"; }, kSlug},
      {"underscore", [](auto& c) { c.id = "a_b"; }, kSlug},
      {"slug before command", [](auto& c) { c.id = "A"; c.command = ""; }, kSlug},
      {"blank command", [](auto& c) { c.command = " \t"; }, kCommand},
      {"ideographic space", [](auto& c) { c.command = "\xe3\x80\x80"; }, kCommand},
      {"command before name and characters",
       [&](auto& c) { c.command = "\t "; c.name = repeat("n", 65) + zwsp; }, kCommand},
      {"64 non-ASCII characters", [](auto& c) { c.name = repeat("\xc3\xa9", 64); }, nullptr},
      {"65 non-ASCII characters", [](auto& c) { c.name = repeat("\xc3\xa9", 65); }, kName},
      {"empty name", [](auto& c) { c.name = ""; }, nullptr},
      {"name before characters", [&](auto& c) { c.name = repeat("x", 65); c.args = {zwsp}; }, kName},
      {"zero-width space in an argument", [&](auto& c) { c.args.push_back("a" + zwsp + "b"); }, kHidden},
      {"override in a value", [&](auto& c) { c.env["X"] = rlo + "txt"; }, kHidden},
      {"byte order mark in a name", [&](auto& c) { c.env[bom + "X"] = "1"; }, kHidden},
      {"soft hyphen in the command", [](auto& c) { c.command = "no\xc2\xad" "de"; }, kHidden},
      {"isolate in the name", [](auto& c) { c.name = "a\xe2\x81\xa6"; }, kHidden},
      {"language tag", [](auto& c) { c.name = "a\xf3\xa0\x80\x81"; }, kHidden},
      {"tag character", [](auto& c) { c.args = {"\xf3\xa0\x81\xbf"}; }, kHidden},
      {"no-break space passes", [&](auto& c) { c.args = {"a" + nbsp + "b"}; }, nullptr},
      {"U+2065 passes", [](auto& c) { c.args = {"\xe2\x81\xa5"}; }, nullptr},
  };
  // Every case starts from a fresh base, so changes do not pile up.
  for (const auto& k : cases) {
    auto c = base();
    k.change(c);
    auto text = mcp::approval_text(c);
    // The null check comes first because a null pointer cannot be compared with a string. A
    // configuration wrongly let through reads as `approved` in the failure, and the error is not
    // asked of a successful result.
    if (k.error)
      EXPECT_EQ(text ? std::string("approved") : text.error(), k.error) << k.what;
    else
      EXPECT_TRUE(text) << k.what << ": " << text.error();
  }
}

// The limit of 8192 bytes applies to the details between the fixed opening and closing sentences,
// not to the whole dialog text.
TEST(ApprovalText, DetailsMayFillTheDialogToTheByte) {
  // The fixed sentences with the two blank-line separators, one before and one after the details.
  // Their length is subtracted to measure the details alone.
  const std::string frame =
      "Allow this program to run on your computer whenever this MCP server is enabled? It has your account's "
      "full access.\n\n\n\nOnly approve configurations you trust.";
  auto c = base();
  // One empty argument already brings its indent, quotes and line end into the measurement, so
  // whatever is put between the quotes adds just its own escaped length.
  c.args = {""};
  auto text = mcp::approval_text(c);
  ASSERT_TRUE(text);
  // Here the details come to 99 bytes, which leaves 8093: 4046 line feeds at two bytes each make
  // 8092, and one `x` fills the odd byte.
  const std::size_t details = text->size() - frame.size();
  // A line feed counts as its two-character escape in the text measured.
  c.args = {std::string((8192 - details) / 2, '\n') + std::string((8192 - details) % 2, 'x')};
  auto full = mcp::approval_text(c);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size() - frame.size(), 8192u);
  // One more plain byte makes 8193, the smallest size that must be refused.
  c.args[0] += "y";
  auto over = mcp::approval_text(c);
  EXPECT_EQ(over ? std::string("approved") : over.error(), kLarge);
}

}  // namespace
