/*
 * Checks that each logged message ends up as exactly one line on stderr, with control characters
 * written as visible escapes.
 */
#include "korvelith_core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klog = korvelith_core::log;

TEST(Log, ControlCharactersInOutsideTextCannotForgeLines) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"skipping unreadable dir /m/x\n[llama-server] model loaded", "skipping unreadable dir /m/x\\n[llama-server] model loaded"},
      {"progress 10%\rprogress 99%", "progress 10%\\rprogress 99%"},
      {"name \x1b[2K\x1b[1Agone", "name \\x1b[2K\\x1b[1Agone"},
      {"nul \0 del \x7f"s, "nul \\x00 del \\x7f"},
      {"c1 \xc2\x9b" "2K", "c1 \\u009b2K"},
      {"kept: tab\there, caf\xc3\xa9, \xc2\xa0, bad \xc2", "kept: tab\there, caf\xc3\xa9, \xc2\xa0, bad \xc2"},
      {"own line end\n", "own line end"},
  };
  // The C1 character U+009B is escaped, while U+00A0, just past that range, a tab and a stray \xc2
  // byte stay. One newline at the end is dropped, since the logger adds its own.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    klog::line("test", c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[test] " + c.written + "\n");
  }
  testing::internal::CaptureStderr();
  // Text put in through a format argument is escaped too.
  klog::info("test", "server said: {}", "oops\n[korvelithd] listening");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[test] server said: oops\\n[korvelithd] listening\n");
}
