// Start-up without a llama-server: the app and korvelithctl each say so in one line and
// exit with status 1, rather than aborting.

#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(StartUp, WithoutLlamaServerSaysSoOnceAndExitsWithOne) {
  struct Case {
    fs::path built;
    std::vector<std::string> args;
    std::string prefix;
  };
  const Case cases[] = {
      {korvelith_testing::binary_dir() / "src" / "korvelith", {}, "[korvelith] "},
      {korvelith_testing::korvelithctl_path(), {"invoke", "llama_loaded_model", "{}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built.filename().string());
    // A copy outside the build tree finds no staged server, as an installed app would not.
    korvelith_testing::TempDir dir;
    const fs::path copy = dir / c.built.filename();
    fs::copy_file(c.built, copy);
    auto run = korvelith_testing::run_program(copy, c.args,
                                              {"-u", "KORVELITH_LLAMA_SERVER", "HOME=" + dir.path().string(),
                                               "KORVELITH_VAULT_KEY_STORE=file"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, c.prefix + "llama-server sidecar: could not find the llama-server sidecar next to " +
                           dir.path().string() + " or in binaries/\n");
  }
}

}  // namespace
