/*
 * Checks where the path of a sidecar program is looked up. An environment override comes first,
 * but just for llama-server; then the folder of the running executable, then a staged folder if
 * one is given. Empty files stand in for the programs, and failures are compared by their full
 * text.
 */
#include "korvelith_core/sidecar.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using korvelith_core::sidecar::detail::resolve_from;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

TEST(SidecarResolve, BesideTheExecutableThenTheStagedFolder) {
  // Clears the variable, so a value set on the developer's machine cannot decide the outcome.
  ScopedEnv no_override("KORVELITH_LLAMA_SERVER", std::nullopt);
  TempDir app, staged;
  fs::path exe = write_file(app / "bin/korvelith", "");
  // The name carries a target suffix, yet it must be found under the plain name whisper-server.
  write_file(staged / "whisper-server-x86_64-unknown-linux-gnu", "");
  write_file(staged / "llama-server", "");

  EXPECT_EQ(resolve_from("llama-server", exe, staged.path()), staged / "llama-server");
  EXPECT_EQ(resolve_from("whisper-server", exe, staged.path()), staged / "whisper-server-x86_64-unknown-linux-gnu");
  // The staged copy is still there, so this shows that the executable's own folder takes
  // precedence.
  write_file(app / "bin/llama-server", "");
  EXPECT_EQ(resolve_from("llama-server", exe, staged.path()), app / "bin/llama-server")
      << "an installed app never looks at the staged folder";

  EXPECT_EQ(resolve_from("tts-server", exe, staged.path()),
            std::unexpected("could not find the tts-server sidecar next to " + (app / "bin").string() +
                            " or in binaries/"));
  // A staged folder that does not exist gives the same error as one that lacks the program.
  EXPECT_EQ(resolve_from("tts-server", exe, staged / "missing"),
            std::unexpected("could not find the tts-server sidecar next to " + (app / "bin").string() +
                            " or in binaries/"));
  // Without the staged folder (a build for distribution) only the app's own folder counts.
  EXPECT_EQ(resolve_from("whisper-server", exe, fs::path()),
            std::unexpected("could not find the whisper-server sidecar next to " + (app / "bin").string() +
                            " or in binaries/"));
  // If the executable's path is unknown, that error is passed on unchanged, even with a staged
  // folder at hand.
  EXPECT_EQ(resolve_from("tts-server", std::unexpected(std::string("current_exe: gone")), staged.path()),
            std::unexpected(std::string("current_exe: gone")));
}

TEST(SidecarResolve, TheEnvironmentOverridesOnlyTheLanguageModelServer) {
  TempDir staged;
  write_file(staged / "whisper-server", "");
  ScopedEnv over("KORVELITH_LLAMA_SERVER", "/nowhere/llama-server");
  // The override is returned without checking that the file exists, and the missing executable
  // path does not matter.
  EXPECT_EQ(resolve_from("llama-server", std::unexpected(std::string("current_exe: gone")), staged.path()),
            fs::path("/nowhere/llama-server"));
  // The same variable is still set here, but it has no effect on another program's name.
  EXPECT_EQ(resolve_from("whisper-server", fs::path("/usr/bin/korvelith"), staged.path()),
            staged / "whisper-server");
}

TEST(SidecarResolve, FindsTheServerThatSetUpBuilt) {
  ScopedEnv no_override("KORVELITH_LLAMA_SERVER", std::nullopt);
  // Uses the real test executable, so it needs the server that the build set-up puts into
  // sidecar_dir().
  auto found = korvelith_core::sidecar::locate("llama-server", korvelith_core::sidecar::current_executable());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, korvelith_testing::sidecar_dir() / "llama-server");
}

}  // namespace
