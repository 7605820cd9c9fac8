/*
 * Checks how model files are recognised and grouped, first from names alone and then from folders
 * on disk. Name rules sort a path into model, projector or later shard and split shard stems into
 * prefix, index and total. The folder searches build on this to find sibling shards, unfinished
 * downloads and the projectors belonging to a model. Missing folders give empty results, not
 * errors.
 */
#include "korvelith_core/catalog.hpp"

#include <gtest/gtest.h>

#include "korvelith_testing/testing.hpp"

namespace cat = korvelith_core::catalog;
namespace fs = std::filesystem;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// Keeps the given order, so comparing the result directly also tests the order of the search.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// For results whose order is not part of what is being tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The contents do not matter, only the names; missing parent folders are created along the way.
void touch_all(const fs::path& dir, std::initializer_list<const char*> files) {
  for (const char* f : files) write_file(dir / f, "x");
}

}  // namespace

TEST(CatalogNames, ModelProjectorAndShardRules) {
  // The three answers exclude each other, and a name may get none of them. Only index 1 of a shard
  // set counts as the model, so 0 and an index above the total are secondary. A total too large
  // for 32 bits makes the name no shard at all, hence an ordinary model. The extension must be
  // lower case for a model but not for a projector.
  struct Case {
    std::string name;
    bool model, projector, secondary;
  } cases[] = {
      {"model.Q4.gguf", true, false, false},
      {"mmproj-model-f16.gguf", false, true, false},
      {"MMPROJ-x.GGUF", false, true, false},
      {"model.GGUF", false, false, false},
      {"model.gguf.part", false, false, false},
      {".gguf", false, false, false},
      {"x-00001-of-00002.gguf", true, false, false},
      {"x-00002-of-00002.gguf", false, false, true},
      {"x-00000-of-00002.gguf", false, false, true},
      {"x-00003-of-00002.gguf", false, false, true},
      {"best-of-breed.gguf", true, false, false},
      {"x-00002-of-99999999999.gguf", true, false, false},
      {"Qwen3-8B-MTP-Q4_K_M.gguf", false, false, false},
      {"imatrix.gguf", false, false, false},
      {"model.dflash.gguf", false, false, false},
      {"mtpx.gguf", true, false, false},
      {"\xff\xfe.gguf", false, false, false},
      {"mm\xffproj.gguf", false, false, false},
  };
  for (const auto& c : cases) {
    // This path is not created on disk, so the verdict comes from the name alone.
    fs::path p = fs::path("/m/o/n") / c.name;
    EXPECT_EQ(cat::is_model_file(p), c.model) << c.name;
    EXPECT_EQ(cat::is_mmproj_path(p), c.projector) << c.name;
    EXPECT_EQ(cat::is_secondary_shard(p), c.secondary) << c.name;
  }
  EXPECT_TRUE(cat::has_name_token("/m/Qwen3-8B-MTP-Q4_K_M.gguf", "mtp"));
  // Underscore, dot and hyphen all separate tokens, and a token must match whole: "mtpx" does not
  // contain the token "mtp".
  EXPECT_TRUE(cat::has_name_token("/m/a_b.c-d.gguf", "c"));
  EXPECT_FALSE(cat::has_name_token("/m/mtpx.gguf", "mtp"));
}

TEST(CatalogNames, ShardStems) {
  using S = cat::ShardStem;
  // The last "-of-" is the one that splits, so "x-of-y" survives as a prefix. Both numbers must be
  // plain digits that fit 32 bits: 4294967295 passes and 4294967296 does not. Zero padding is
  // optional, but an empty prefix or number is refused.
  struct Case {
    std::string stem;
    std::optional<S> want;
  } cases[] = {
      {"Model-Q4_K_M-00002-of-00003", S{"Model-Q4_K_M", 2, 3}},
      {"x-a-00001-of-00002", S{"x-a", 1, 2}},
      {"x-1-of-2", S{"x", 1, 2}},
      {"x-of-y-00001-of-00002", S{"x-of-y", 1, 2}},
      {"x-4294967295-of-4294967295", S{"x", 4294967295u, 4294967295u}},
      {"x-00001-of-4294967296", std::nullopt},
      {"best-of-breed", std::nullopt},
      {"x--of-2", std::nullopt},
      {"x-1-of-", std::nullopt},
      {"x-+1-of-2", std::nullopt},
      {"00001-of-00002", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cat::parse_shard_stem(c.stem), c.want) << c.stem;
  EXPECT_EQ(cat::strip_shard_suffix("Model-00002-of-00003"), "Model");
  EXPECT_EQ(cat::strip_shard_suffix("best-of-breed"), "best-of-breed");
}

TEST(CatalogFiles, SiblingShardsAndPendingParts) {
  TempDir tmp;
  const fs::path d = tmp / "o/n";
  touch_all(d, {"x-00001-of-00003.gguf", "x-2-of-3.gguf", "x-00003-of-00003.gguf", "x-00001-of-00002.gguf",
                "y-00002-of-00003.gguf", "plain.gguf", "x-00003-of-00003.gguf.part"});
  // Siblings share prefix and total, compared as numbers, so "2-of-3" belongs with
  // "00001-of-00003". The file asked about, the set of two, the y shard and the partial file are
  // left out.
  EXPECT_EQ(sorted(names(cat::find_sibling_shards(d / "x-00001-of-00003.gguf"))),
            (std::vector<std::string>{"x-00003-of-00003.gguf", "x-2-of-3.gguf"}));
  EXPECT_TRUE(cat::find_sibling_shards(d / "plain.gguf").empty());
  EXPECT_TRUE(cat::find_sibling_shards(tmp / "missing/x-00001-of-00003.gguf").empty());

  // The model's own partial file comes first and only once.
  touch_all(d, {"x-00001-of-00003.gguf.part", "x-00002-of-00003.gguf.part", "y-00001-of-00003.gguf.part"});
  // The y partial file is in the same folder but belongs to another set, so three remain.
  auto pending = names(cat::find_pending_parts(d / "x-00001-of-00003.gguf"));
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0], "x-00001-of-00003.gguf.part");
  // Only the first place is fixed; the siblings may come in any order.
  EXPECT_EQ(sorted({pending[1], pending[2]}),
            (std::vector<std::string>{"x-00002-of-00003.gguf.part", "x-00003-of-00003.gguf.part"}));
  // Without its own partial file a shard still sees its siblings' ones.
  fs::remove(d / "x-00001-of-00003.gguf.part");
  EXPECT_EQ(cat::find_pending_parts(d / "x-00001-of-00003.gguf").size(), 2u);
  touch_all(d, {"plain.gguf.part"});
  EXPECT_EQ(names(cat::find_pending_parts(d / "plain.gguf")), (std::vector<std::string>{"plain.gguf.part"}));
  EXPECT_TRUE(cat::find_pending_parts(d / "other.gguf").empty());
}

TEST(CatalogProjectors, RankAndOrder) {
  EXPECT_EQ(cat::mmproj_rank("mmproj-F16.gguf"), 0);
  // "BF16" contains "F16", so a plain substring search for the latter would rank it 0.
  EXPECT_EQ(cat::mmproj_rank("mmproj-BF16.gguf"), 1);
  EXPECT_EQ(cat::mmproj_rank("mmproj-f32.gguf"), 2);
  EXPECT_EQ(cat::mmproj_rank("mmproj-q8_0.gguf"), 3);

  TempDir tmp;
  touch_all(tmp.path(), {"mmproj-f32.gguf", "mmproj-bf16.gguf", "mmproj-f16.gguf", "mmproj-b-f16.gguf",
                          "mmproj-q8.gguf", "MMPROJ-x.GGUF", "mmproj-f16.gguf.part", "model.gguf"});
  // Lower rank comes first and equal ranks go by name: "b-f16" has a separate f16 token, ranks 0
  // and sorts before "f16". The upper-case name is not listed, although is_mmproj_path accepts it.
  EXPECT_EQ(names(cat::projectors_in(tmp.path(), tmp / "model.gguf")),
            (std::vector<std::string>{"mmproj-b-f16.gguf", "mmproj-f16.gguf", "mmproj-bf16.gguf",
                                      "mmproj-f32.gguf", "mmproj-q8.gguf"}));
  // A projector given as the model is not its own projector.
  EXPECT_EQ(cat::projectors_in(tmp.path(), tmp / "mmproj-f16.gguf").size(), 4u);
  EXPECT_TRUE(cat::projectors_in(tmp / "missing", tmp / "model.gguf").empty());
}

TEST(CatalogProjectors, SearchStopsAtTheRepositoryFolder) {
  TempDir tmp;
  // model_mmprojs takes no models folder, so HOME is redirected to make the test's own tree the
  // one it finds.
  ScopedEnv env("HOME", (tmp / "home").string());
  const fs::path m = tmp / "home/.config/korvelith/models";
  write_file(m / "o/n/q/m.gguf", "x");
  write_file(m / "o/n/mmproj-f16.gguf", "x");
  write_file(m / "o2/n/q/m.gguf", "x");
  write_file(m / "o2/mmproj-f16.gguf", "x");

  // The nearest folder comes first, and the list ends at the repository, two levels below the
  // models folder.
  EXPECT_EQ(cat::projector_dirs(m / "o/n/q/m.gguf", m), (std::vector<fs::path>{m / "o/n/q", m / "o/n"}));
  EXPECT_EQ(cat::model_mmprojs(m / "o/n/q/m.gguf"), (std::vector<fs::path>{m / "o/n/mmproj-f16.gguf"}));
  EXPECT_TRUE(cat::model_mmprojs(m / "o2/n/q/m.gguf").empty());  // o2 is above the repository
  // The nearest folder with any projector wins.
  write_file(m / "o/n/q/mmproj-f32.gguf", "x");
  // Distance beats rank: the f32 projector beside the model is chosen over the better ranked f16
  // one a level up.
  EXPECT_EQ(names(cat::model_mmprojs(m / "o/n/q/m.gguf")), (std::vector<std::string>{"mmproj-f32.gguf"}));

  // Outside the models folder only the model's own folder is searched.
  write_file(tmp / "granted/a/b/m.gguf", "x");
  write_file(tmp / "granted/a/mmproj-f16.gguf", "x");
  EXPECT_EQ(cat::projector_dirs(tmp / "granted/a/b/m.gguf", m), (std::vector<fs::path>{tmp / "granted/a/b"}));
  EXPECT_TRUE(cat::model_mmprojs(tmp / "granted/a/b/m.gguf").empty());

  EXPECT_EQ(cat::repo_dir(m / "o/n/q/m.gguf", m), m / "o/n");
  // One level below the models folder is too shallow to name a repository.
  EXPECT_EQ(cat::repo_dir(m / "o/m.gguf", m), std::nullopt);
  EXPECT_EQ(cat::repo_dir(tmp / "x/y/z.gguf", m), std::nullopt);
  // A bare file name has an empty parent path, so there is no folder to search.
  EXPECT_TRUE(cat::projector_dirs("m.gguf", std::nullopt).empty());
}
