/*
 * Checks that command() asks the given resolver for a sidecar by name and turns its answer into a
 * command. A path becomes the program, with no arguments and kill-on-drop off; an error text comes
 * back unchanged.
 */
#include "korvelith_speech/command.hpp"

#include <gtest/gtest.h>

TEST(SidecarCommand, RunsTheResolvedPathOrPassesTheErrorOn) {
  // The resolver records the name it is handed, so a lookup under another name would show.
  std::string asked;
  korvelith_speech::SidecarResolver found = [&](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
    asked = std::string(name);
    return std::filesystem::path("/opt/k/whisper-server");
  };
  auto cmd = korvelith_speech::command(found, "whisper-server");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(asked, "whisper-server");
  EXPECT_EQ(cmd->program(), "/opt/k/whisper-server");
  EXPECT_TRUE(cmd->arguments().empty());
  EXPECT_FALSE(cmd->kills_on_drop());

  korvelith_speech::SidecarResolver missing = [](std::string_view n) -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("could not find the " + std::string(n) + " sidecar next to /x or in binaries/");
  };
  auto err = korvelith_speech::command(missing, "tts-server");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "could not find the tts-server sidecar next to /x or in binaries/");
}
