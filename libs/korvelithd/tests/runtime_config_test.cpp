/*
 * Checks the per-model settings that the daemon saves as TOML under the models folder. `get` on
 * the object that made the change shows what is in memory, while a fresh `load` of the same folder
 * shows what reached the disk, and the tests compare the two. `set` gives true for a change, false
 * for none and an error when the save failed, in which case memory must stay as it was. The last
 * test covers the JSON form of the same values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <korvelith_core/decode.hpp>
#include <korvelith_testing/testing.hpp>

#include <string>
#include <thread>
#include <vector>

#include "korvelithd/runtime_config.hpp"

namespace {

using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using korvelithd::config::FlashAttn;
using korvelithd::runtime_config::RuntimeConfig;
using korvelithd::runtime_config::StoredParams;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::filesystem::path overrides(const TempDir& models) { return models / ".korvelithd" / "overrides.toml"; }

// The size counts bytes: the dash in the third line takes three in UTF-8, spelled out here as hex
// escapes.
TEST(RuntimeOverrides, HeaderIsExactlyTheFourCommentLines) {
  const std::string header(korvelithd::runtime_config::kHeader);
  EXPECT_EQ(header.size(), 227u);
  EXPECT_EQ(header,
            "# Written by korvelithd through its API. Hand edits are\n"
            "# preserved until the same model is changed via the API.\n"
            "# For settings you maintain yourself, use daemon.toml \xE2\x80\x94\n"
            "# this file takes precedence over its [models] entries.\n");
}

TEST(RuntimeOverrides, SetWritesTheFileAndLoadReadsItBack) {
  TempDir models;
  auto config = RuntimeConfig::load(models.path());
  EXPECT_FALSE(std::filesystem::exists(models / ".korvelithd"));  // only the first save makes it
  // Dots, slashes, quotes, a backslash, a tab and an accented letter all have to survive the trip.
  // A dot in an unquoted TOML key would split it into nested tables, so "repo.v2" must be written
  // in quotes.
  const std::string odd_key = "org/repo.v2/model-Q4.gguf";
  const std::string quoted_key = "we\"ird\\key\t\u00e9";
  // Comparing with true checks both that the save worked and that something changed. A bare truth
  // test on the result, as used further down, asks only whether there was an error.
  ASSERT_EQ(config.set(odd_key, StoredParams{8192, FlashAttn::Auto, 20}), true);
  ASSERT_EQ(config.set(quoted_key, StoredParams{std::nullopt, FlashAttn::Off, std::nullopt}), true);
  // Zero is a value, not the absence of one: the entry is kept and reads back as 0.
  ASSERT_EQ(config.set("plain", StoredParams{std::nullopt, std::nullopt, 0}), true);

  std::string text = read_file(overrides(models));
  EXPECT_THAT(text, StartsWith(std::string(korvelithd::runtime_config::kHeader) + "["));
  EXPECT_THAT(text, HasSubstr("n_ctx = 8192\nflash_attn = \"auto\"\nngl = 20\n"));  // field order

  auto again = RuntimeConfig::load(models.path());
  EXPECT_EQ(again.get(odd_key), (StoredParams{8192, FlashAttn::Auto, 20}));
  EXPECT_EQ(again.get(quoted_key), (StoredParams{std::nullopt, FlashAttn::Off, std::nullopt}));
  EXPECT_EQ(again.get("plain"), (StoredParams{std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(again.get("PLAIN"), std::nullopt);  // keys are exact
}

// Setting empty params removes the entry, and removing what is not there counts as no change.
TEST(RuntimeOverrides, SetReplacesWholeEntriesAndSaysWhetherAnythingChanged) {
  TempDir models;
  auto config = RuntimeConfig::load(models.path());
  // Nothing to remove: no change, no file.
  EXPECT_EQ(config.set("m", StoredParams{}), false);
  EXPECT_FALSE(std::filesystem::exists(overrides(models)));

  ASSERT_EQ(config.set("m", StoredParams{4096, std::nullopt, 10}), true);
  ASSERT_EQ(config.set("n", StoredParams{1, std::nullopt, std::nullopt}), true);
  std::string before = read_file(overrides(models));
  // With the file gone, a needless write would show at once, because the file would be back.
  std::filesystem::remove(overrides(models));
  EXPECT_EQ(config.set("m", StoredParams{4096, std::nullopt, 10}), false);  // the same values
  EXPECT_FALSE(std::filesystem::exists(overrides(models)));                // file not touched
  write_file(overrides(models), before);

  EXPECT_EQ(config.set("m", StoredParams{2048, std::nullopt, std::nullopt}), true);
  EXPECT_EQ(config.get("m"), (StoredParams{2048, std::nullopt, std::nullopt}));  // replaced, not merged
  EXPECT_EQ(config.set("m", StoredParams{}), true);
  EXPECT_EQ(config.get("m"), std::nullopt);
  std::string text = read_file(overrides(models));
  // Removing one entry rewrites the file without its table but must leave its neighbour in place.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[models.m]")));
  EXPECT_THAT(text, HasSubstr("[models.n]"));
  EXPECT_EQ(config.set("n", StoredParams{}), true);
  EXPECT_EQ(RuntimeConfig::load(models.path()).get("n"), std::nullopt);
}

// The three obstacles show how a save goes: make the folder, write `overrides.toml.tmp`, rename it
// over `overrides.toml`. The start of the error names the step that failed. Files and folders in
// the way work as obstacles even for root, whom permission bits would not stop.
TEST(RuntimeOverrides, FailedSaveAnswersItsErrorAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> block;  // makes the save fail without permission bits
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a file where the folder goes",
       [](const TempDir& m) { write_file(m / ".korvelithd", "not a folder"); }, "create "},
      {"a folder where the file goes",
       [](const TempDir& m) { std::filesystem::create_directories(m / ".korvelithd" / "overrides.toml" / "x"); },
       "rename into "},
      {"a folder where the temporary file goes",
       [](const TempDir& m) {
         std::filesystem::create_directories(m / ".korvelithd" / "overrides.toml.tmp" / "x");
       },
       "write "},
  };
  for (const auto& c : cases) {
    TempDir models;
    auto config = RuntimeConfig::load(models.path());
    ASSERT_EQ(config.set("kept", StoredParams{100, std::nullopt, std::nullopt}), true) << c.name;
    // Clears what the first, successful save made, so that `block` can put its obstacle in the
    // same place.
    std::filesystem::remove_all(models / ".korvelithd");
    c.block(models);
    auto failed = config.set("kept", StoredParams{200, std::nullopt, std::nullopt});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_THAT(failed.error(), StartsWith(c.error_start)) << c.name << ": " << failed.error();
    // The value from before the failed save must still be there: 100, not 200. The new key below
    // must likewise leave no trace in memory.
    EXPECT_EQ(config.get("kept"), (StoredParams{100, std::nullopt, std::nullopt})) << c.name;
    auto added = config.set("new", StoredParams{1, std::nullopt, std::nullopt});
    EXPECT_FALSE(added) << c.name;
    EXPECT_EQ(config.get("new"), std::nullopt) << c.name;
  }
}

// Each of the 8 threads owns one key and ends on 20. If a save could write an older copy of the
// map over a newer one, the reloaded file would show a lower number or lack a key, while memory
// still looked right.
TEST(RuntimeOverrides, SavedFileIsTheNewestMapAfterConcurrentSets) {
  TempDir models;
  auto config = RuntimeConfig::load(models.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each value differs from the one before, so no call is skipped as unchanged and all 160
      // have something to save.
      for (std::uint32_t i = 1; i <= 20; ++i)
        ASSERT_TRUE(config.set("model-" + std::to_string(t), StoredParams{i, std::nullopt, std::nullopt}));
    });
  for (auto& th : threads) th.join();
  auto reloaded = RuntimeConfig::load(models.path());
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(config.get("model-" + std::to_string(t)), (StoredParams{20, std::nullopt, std::nullopt}));
    EXPECT_EQ(reloaded.get("model-" + std::to_string(t)), (StoredParams{20, std::nullopt, std::nullopt}));
  }
}

// Unknown keys, tables and fields are passed over, so "a/b" keeps its 5 despite the colour. A
// wrong value in a known field is different: it voids the whole file.
TEST(RuntimeOverrides, LoadAcceptsAnyValidShapeAndIgnoresBadFilesWhole) {
  {
    TempDir models;
    write_file(overrides(models),
               "title = \"x\"\n[other]\na = 1\n[models.\"a/b\"]\nn_ctx = 5\ncolour = \"red\"\n[models.empty]\n");
    auto config = RuntimeConfig::load(models.path());
    EXPECT_EQ(config.get("a/b"), (StoredParams{5, std::nullopt, std::nullopt}));
    EXPECT_EQ(config.get("empty"), std::nullopt);  // an empty entry is never kept
  }
  // 4294967296 is one more than the largest unsigned 32-bit number. The other rows are a negative
  // count, an unknown word, a number where a table belongs, and broken syntax.
  for (const char* bad : {"[models.m]\nngl = -1\n", "[models.m]\nflash_attn = \"yes\"\n",
                          "[models.m]\nn_ctx = 4294967296\n", "[models]\nm = 1\n", "not toml at all ["}) {
    TempDir models;
    // The valid entry placed in front proves that nothing is salvaged: "ok" must be missing after
    // the load.
    write_file(overrides(models), std::string("[models.ok]\nngl = 1\n") + bad);
    ::testing::internal::CaptureStderr();
    auto config = RuntimeConfig::load(models.path());
    // A bad file does not make `load` fail; the line on stderr, with the path in it, is the sign
    // that it was ignored.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                StartsWith("[korvelithd] ignoring unreadable " + overrides(models).string() + ": "));
    EXPECT_EQ(config.get("ok"), std::nullopt) << bad;
    // The first save replaces the bad file with what was set since.
    ASSERT_EQ(config.set("fresh", StoredParams{1, std::nullopt, std::nullopt}), true);
    auto reloaded = RuntimeConfig::load(models.path());
    EXPECT_EQ(reloaded.get("fresh"), (StoredParams{1, std::nullopt, std::nullopt})) << bad;
  }
  TempDir missing;
  EXPECT_EQ(RuntimeConfig::load(missing / "nowhere").get("x"), std::nullopt);
}

// Unset values are written as null, not left out, and the keys come out in alphabetical order,
// unlike the field order of the TOML file.
TEST(RuntimeOverrides, JsonFormHasAllThreeKeys) {
  korvelith_core::json::Json full = StoredParams{8192, FlashAttn::Off, 3};
  EXPECT_EQ(full.dump(), R"({"flash_attn":"off","n_ctx":8192,"ngl":3})");
  korvelith_core::json::Json empty = StoredParams{};
  EXPECT_EQ(empty.dump(), R"({"flash_attn":null,"n_ctx":null,"ngl":null})");

  namespace decode = korvelith_core::decode;
  // When reading, a missing key and a null mean the same: `ngl` is absent here, `flash_attn` is
  // null, and both end up unset.
  EXPECT_EQ(decode::from_bytes<StoredParams>(R"({"n_ctx":1,"flash_attn":null})"),
            (StoredParams{1, std::nullopt, std::nullopt}));
  // The words are matched with their case, so "ON" is refused, and the message lists the accepted
  // spellings.
  auto bad = decode::from_bytes<StoredParams>(R"({"flash_attn":"ON"})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("unknown variant `ON`, expected one of `on`, `off`, `auto`"));
  EXPECT_FALSE(decode::from_bytes<StoredParams>(R"({"ngl":-1})"));
}

}  // namespace
