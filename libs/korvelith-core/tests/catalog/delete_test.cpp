/*
 * Builds small trees of one-byte files in a temporary folder and checks which paths the catalog
 * would remove along with a given model. A parameterised test runs over a table of trees, and each
 * row says whether the plan must be one whole folder or an ordered list of files. A second test
 * covers the question behind that choice: whether a tree holds models besides the one being
 * removed. The plans are compared as values and not carried out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_core/catalog.hpp"
#include "korvelith_testing/testing.hpp"

namespace catalog = korvelith_core::catalog;
namespace fs = std::filesystem;

namespace {

// `model` and `want` are written relative to the root, like `tree`. When `want_folder` is set, the
// first entry of `want` is the one compared, so a folder row needs at least one entry. `name` also
// becomes the test's name, so two rows must still differ once punctuation and spaces have turned
// into underscores.
struct Case {
  const char* name;
  std::vector<std::string> tree;  // files under the root, '/'-separated
  std::string model;
  bool with_root;
  bool want_folder;
  std::vector<std::string> want;  // the folder, or the files in order
};

class DeletionPlanTable : public ::testing::TestWithParam<Case> {};

TEST_P(DeletionPlanTable, ChoosesWhatGoes) {
  const Case& c = GetParam();
  korvelith_testing::TempDir tmp;
  const fs::path root = tmp.path() / "models";
  fs::create_directories(root);
  for (const auto& f : c.tree) korvelith_testing::write_file(root / f, "x");
  // Made after the tree, so it is there in every row: in "alone" the plan is still `o/n`, although
  // `o/n/q8` sits inside it.
  fs::create_directories(root / "o/n/q8");  // an emptied sibling folder is no obstacle

  // Without a root the planner has no upper bound to go by; both "no root" rows expect a list of
  // files, even where the model is alone in its folder.
  auto plan = catalog::deletion_plan(root / c.model, c.with_root ? std::optional(root) : std::nullopt);
  if (c.want_folder) {
    // Stops the row here on the wrong kind of plan, as `std::get` would otherwise throw and the
    // failure would lose the row's name.
    ASSERT_TRUE(std::holds_alternative<catalog::FolderPlan>(plan)) << c.name;
    EXPECT_EQ(std::get<catalog::FolderPlan>(plan).folder, root / c.want.at(0)) << c.name;
  } else {
    ASSERT_TRUE(std::holds_alternative<catalog::FilesPlan>(plan)) << c.name;
    std::vector<fs::path> want;
    for (const auto& w : c.want) want.push_back(root / w);
    // Vectors compare in order, so a row must list its files as the plan does: `m.gguf`, then
    // `m.gguf.part`, then `m.gguf.part.etag`.
    EXPECT_EQ(std::get<catalog::FilesPlan>(plan).files, want) << c.name;
  }
}

// The quant rows show how far up a plan climbs. Deleting `o/n/q4/m.gguf` takes all of `o/n` if
// nothing but the projector is left there, but stops at `o/n/q4` when `q8/k.gguf`, its `.part` or
// a foreign `notes.txt` remains. A model directly in the root yields files, since its folder is
// the root itself.
INSTANTIATE_TEST_SUITE_P(
    Trees, DeletionPlanTable,
    ::testing::Values(
        Case{"alone", {"o/n/m.gguf"}, "o/n/m.gguf", true, true, {"o/n"}},
        Case{"projector beside", {"o/n/m.gguf", "o/n/mmproj-f16.gguf"}, "o/n/m.gguf", true, true, {"o/n"}},
        Case{"quant folders, other quant remains",
             {"o/n/q4/m.gguf", "o/n/q8/k.gguf", "o/n/mmproj-f16.gguf"}, "o/n/q4/m.gguf", true, true, {"o/n/q4"}},
        Case{"quant folders, last quant", {"o/n/q4/m.gguf", "o/n/mmproj-f16.gguf"}, "o/n/q4/m.gguf", true, true,
             {"o/n"}},
        Case{"partial download of the other quant keeps the projector",
             {"o/n/q4/m.gguf", "o/n/q8/k.gguf.part", "o/n/mmproj-f16.gguf"}, "o/n/q4/m.gguf", true, true,
             {"o/n/q4"}},
        Case{"next to another model",
             {"o/n/m.gguf", "o/n/m.gguf.part", "o/n/other.gguf", "o/n/mmproj-f16.gguf"}, "o/n/m.gguf", true, false,
             {"o/n/m.gguf", "o/n/m.gguf.part"}},
        Case{"shard set with a pending second shard",
             {"o/n/s/x-00001-of-00002.gguf", "o/n/s/x-00002-of-00002.gguf.part"}, "o/n/s/x-00001-of-00002.gguf",
             true, true, {"o/n/s"}},
        Case{"shard set whose failed second shard left its entity tag",
             {"o/n/s/x-00001-of-00002.gguf", "o/n/s/x-00002-of-00002.gguf.part",
              "o/n/s/x-00002-of-00002.gguf.part.etag"},
             "o/n/s/x-00001-of-00002.gguf", true, true, {"o/n/s"}},
        Case{"shard set with a pending projector",
             {"o/n/s/x-00001-of-00002.gguf", "o/n/s/x-00002-of-00002.gguf.part", "o/n/s/mmproj-f16.gguf.part",
              "o/n/s/mmproj-f16.gguf.part.etag"},
             "o/n/s/x-00001-of-00002.gguf", true, true, {"o/n/s"}},
        Case{"an entity tag whose partial file is gone", {"o/n/m.gguf", "o/n/m.gguf.part.etag"}, "o/n/m.gguf", true,
             true, {"o/n"}},
        Case{"another model's entity tag is not this model's",
             {"o/n/m.gguf", "o/n/k.gguf.part.etag"}, "o/n/m.gguf", true, false, {"o/n/m.gguf"}},
        Case{"next to another model, its own tags go with it",
             {"o/n/m.gguf", "o/n/m.gguf.part", "o/n/m.gguf.part.etag", "o/n/other.gguf"}, "o/n/m.gguf", true, false,
             {"o/n/m.gguf", "o/n/m.gguf.part", "o/n/m.gguf.part.etag"}},
        Case{"shard set next to another model",
             {"o/n/x-00001-of-00002.gguf", "o/n/x-00002-of-00002.gguf.part", "o/n/y.gguf"},
             "o/n/x-00001-of-00002.gguf", true, false,
             {"o/n/x-00001-of-00002.gguf", "o/n/x-00002-of-00002.gguf.part"}},
        Case{"complete shard set", {"o/n/x-00001-of-00002.gguf", "o/n/x-00002-of-00002.gguf", "o/n/y.gguf"},
             "o/n/x-00001-of-00002.gguf", true, false, {"o/n/x-00001-of-00002.gguf", "o/n/x-00002-of-00002.gguf"}},
        Case{"directly in the root", {"m.gguf", "mmproj-f16.gguf"}, "m.gguf", true, false,
             {"m.gguf", "mmproj-f16.gguf"}},
        Case{"a speech model shares the folder", {"o/n/m.gguf", "o/n/ggml-base.bin", "o/n/mmproj-f16.gguf"},
             "o/n/m.gguf", true, false, {"o/n/m.gguf"}},
        Case{"foreign file beside a higher projector",
             {"o/n/q4/m.gguf", "o/n/mmproj-f16.gguf", "o/n/notes.txt"}, "o/n/q4/m.gguf", true, true, {"o/n/q4"}},
        Case{"no root, alone", {"o/n/m.gguf", "o/n/mmproj-f16.gguf"}, "o/n/m.gguf", false, false,
             {"o/n/m.gguf", "o/n/mmproj-f16.gguf"}},
        Case{"no root, another model", {"o/n/m.gguf", "o/n/k.gguf", "o/n/mmproj-f16.gguf"}, "o/n/m.gguf", false,
             false, {"o/n/m.gguf"}}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "no root, alone"
      // becomes `no_root__alone`.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// True is the answer that keeps a tree, so the doubtful cases must give it. `readme.md` does not
// count as a model. The one model is ignored while its folder is the excluded one, and counts as
// another model once a different folder is excluded.
TEST(TreeHoldsOtherModels, ErrsTowardsKeeping) {
  korvelith_testing::TempDir tmp;
  const fs::path top = tmp.path() / "t";
  korvelith_testing::write_file(top / "mine/m.gguf", "x");
  korvelith_testing::write_file(top / "readme.md", "x");
  EXPECT_FALSE(catalog::tree_holds_other_models(top, top / "mine", 0));
  EXPECT_TRUE(catalog::tree_holds_other_models(top, top / "elsewhere", 0));
  // The same tree and exclusion as the first check; the last argument alone turns the answer to
  // true.
  EXPECT_TRUE(catalog::tree_holds_other_models(top, top / "mine", 7));
  // A tree that does not exist cannot be shown to be free of models, so it answers true as well.
  EXPECT_TRUE(catalog::tree_holds_other_models(top / "missing", top / "mine", 0));
}

}  // namespace
