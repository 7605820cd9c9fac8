/*
 * Checks the composed mail text byte for byte, as one table of inputs and complete expected
 * messages. Header values and bodies treat line breaks differently. The fixed MIME block is shared
 * by all cases.
 */
#include <gtest/gtest.h>

#include <korvelith_agent/tools/google/gmail.hpp>

#include <optional>
#include <string>

namespace gmail = korvelith_agent::tools::google::gmail;

TEST(GmailCompose, MessagesAreByteExact) {
  const std::string mime =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  ASSERT_EQ(mime.size(), 97u);
  struct Case {
    std::optional<std::string> cc;
    std::string to, subject, body, expected;
  };
  // In headers CR and LF each become a space, so CRLF leaves two; a blank Cc is omitted. In bodies
  // a bare LF becomes CRLF, while existing CRLF and lone CR stay.
  const Case cases[] = {
      {std::nullopt, "b@x", "Hi", "a\nb\r\nc\rd", "From: a@x\r\nTo: b@x\r\nSubject: Hi\r\n" + mime + "a\r\nb\r\nc\rd"},
      {"", "b@x", "", "", "From: a@x\r\nTo: b@x\r\nSubject: \r\n" + mime},
      {" \t ", "b@x", "Hi\nthere", "", "From: a@x\r\nTo: b@x\r\nSubject: Hi there\r\n" + mime},
      {" x ", "x\r\nBcc: y", "Caf\u00e9", "\n\n",
       "From: a@x\r\nTo: x  Bcc: y\r\nCc:  x \r\nSubject: Caf\u00e9\r\n" + mime + "\r\n\r\n"},
      {"c\rd", "b", "s", "\r\r\n", "From: a@x\r\nTo: b\r\nCc: c d\r\nSubject: s\r\n" + mime + "\r\r\n"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> cc;
    if (c.cc) cc = *c.cc;
    EXPECT_EQ(gmail::build_rfc822("a@x", c.to, cc, c.subject, c.body), c.expected) << c.to << "/" << c.subject;
  }
}
