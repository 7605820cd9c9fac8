#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvelithd/resolve.hpp"

namespace {

using namespace korvelithd::resolve;
using ::testing::ElementsAre;

TEST(ModelSegments, DisplayAndIdSegments) {
  EXPECT_THAT(display_segments("Alpha/Chat-7B/chat-7b-q4.gguf"), ElementsAre("Alpha", "Chat-7B", "chat-7b-q4"));
  EXPECT_THAT(display_segments("a//b"), ElementsAre("a", "", "b"));
  EXPECT_THAT(display_segments("a/"), ElementsAre("a", ""));
  EXPECT_THAT(display_segments(""), ElementsAre(""));
  EXPECT_THAT(display_segments(".gguf"), ElementsAre(""));
  EXPECT_THAT(display_segments("m.GGUF"), ElementsAre("m.GGUF"));  // the ending is case-sensitive
  EXPECT_THAT(display_segments("r/m-00001-of-00002.gguf"), ElementsAre("r", "m"));
  EXPECT_THAT(display_segments("r-00001-of-00002/m"), ElementsAre("r-00001-of-00002", "m"));  // last only
  EXPECT_THAT(id_segments("Alpha/\xC3\x89T\xC3\xA9/M-00001-of-00002"), ElementsAre("alpha", "\xC3\x89t\xC3\xA9", "m"));
}

TEST(ModelSegments, SuffixLength) {
  const std::string name = "beta/embed/embed-small.gguf";
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"embed-small", 1},
      {"EMBED/embed-small.gguf", 2},
      {"beta/embed/embed-small", 3},
      {"beta/embed/embed-small-00001-of-00003", 3},
      {"small", std::nullopt},
      {"alpha/embed/embed-small", std::nullopt},
      {"x/beta/embed/embed-small", std::nullopt},
  };
  for (const auto& [requested, expected] : cases) EXPECT_EQ(segment_suffix_len(requested, name), expected) << requested;
}

}  // namespace
