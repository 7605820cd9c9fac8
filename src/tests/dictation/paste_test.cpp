#include "korvelith_lib/dictation/paste.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Paste, WithoutADisplayFailsAtTheClipboard) {
  const char* saved = std::getenv("DISPLAY");
  std::string before = saved ? saved : "";
  setenv("DISPLAY", ":4077", 1);  // a display nobody serves
  auto pasted = korvelith_lib::dictation::paste_into_focused_app("text");
  bool trusted = korvelith_lib::dictation::check_accessibility(false);
  if (saved) setenv("DISPLAY", before.c_str(), 1); else unsetenv("DISPLAY");
  ASSERT_FALSE(pasted.has_value());
  EXPECT_EQ(pasted.error(), "clipboard: cannot open the X display \":4077\"");
  EXPECT_FALSE(trusted);
}

}  // namespace
