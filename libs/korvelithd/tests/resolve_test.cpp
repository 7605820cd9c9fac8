/*
 * Checks how a requested model name is cut into segments, matched against the catalog from its
 * end, shortened to a public id, and resolved to one entry or an error. The name tests run on
 * hand-built `ModelInfo` lists, kept in ascending byte order as the catalog gives them, and touch
 * no files. `outcome` folds a result into one string, the entry's name or the error's code, status
 * and message, so one table can hold both kinds. The absolute-path test and the catalog test work
 * on real files in a temporary folder, since links, missing files and a stale listing matter
 * there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_testing/testing.hpp>

#include "korvelithd/resolve.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

using namespace korvelithd::resolve;
using ::testing::ElementsAre;

// Empty pieces between slashes are kept, so "a//b" has three segments. The `.gguf` ending and the
// shard mark come off the last segment alone: "r/m-00001-of-00002.gguf" loses both and ends as
// "m", while a folder named like a shard keeps its mark.
TEST(ModelSegments, DisplayAndIdSegments) {
  EXPECT_THAT(display_segments("Alpha/Chat-7B/chat-7b-q4.gguf"), ElementsAre("Alpha", "Chat-7B", "chat-7b-q4"));
  EXPECT_THAT(display_segments("a//b"), ElementsAre("a", "", "b"));
  EXPECT_THAT(display_segments("a/"), ElementsAre("a", ""));
  EXPECT_THAT(display_segments(""), ElementsAre(""));
  EXPECT_THAT(display_segments(".gguf"), ElementsAre(""));
  EXPECT_THAT(display_segments("m.GGUF"), ElementsAre("m.GGUF"));  // the ending is case-sensitive
  EXPECT_THAT(display_segments("r/m-00001-of-00002.gguf"), ElementsAre("r", "m"));
  EXPECT_THAT(display_segments("r-00001-of-00002/m"), ElementsAre("r-00001-of-00002", "m"));  // last only
  // Lower-casing touches ASCII letters only: the T becomes t, but the two bytes of the accented
  // capital stay as they are, so names that differ in the case of such a letter do not match.
  EXPECT_THAT(id_segments("Alpha/\xC3\x89T\xC3\xA9/M-00001-of-00002"), ElementsAre("alpha", "\xC3\x89t\xC3\xA9", "m"));
}

// A request matches when its segments equal the last segments of the name, ASCII case aside, and
// the result is how many there were. "EMBED/embed-small.gguf" gives 2. "small" gives nothing
// because it is just a part of a segment, and four segments cannot be the end of a name that has
// three.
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

namespace {

using korvelith_core::catalog::ModelInfo;
using korvelith_testing::TempDir;

ModelInfo model(std::string name, bool ready = true) {
  ModelInfo m;
  // Must come before the move in the next statement, which leaves `name` without a known value.
  // The path is made up, but it lies under "/models", the default folder of `outcome`.
  m.path = "/models/" + name;
  m.name = std::move(name);
  m.ready = ready;
  return m;
}

// In catalog order: ascending bytes of the name.
const std::vector<ModelInfo> kExample = {
    model("alpha/chat-7b/chat-7b-q4.gguf"),
    model("beta/chat-7b/chat-7b-q4.gguf"),
    model("beta/embed/embed-small.gguf"),
    model("solo-00001-of-00002.gguf"),
};

// Success gives the catalog name with its ending, not the public id, so a test sees exactly which
// entry was picked.
std::string outcome(const std::vector<ModelInfo>& models, std::string_view requested, bool allow_absolute = false,
                    const std::filesystem::path& dir = "/models") {
  auto r = resolve_in(models, dir, requested, allow_absolute);
  if (r) return r->name;
  return std::string(r.error().code()) + " " + std::to_string(static_cast<int>(r.error().status())) + " " +
         r.error().message();
}

// A model goes by its last segment while no other model shares it. Both "chat-7b-q4" files share
// theirs, and the folder above as well, so they need the whole path. Names are compared without
// regard to case, which is why "M/Model" and "m/model" both stay long.
TEST(PublicIds, ExampleCatalogAndEdgeCases) {
  EXPECT_THAT(public_ids(kExample),
              ElementsAre("alpha/chat-7b/chat-7b-q4", "beta/chat-7b/chat-7b-q4", "embed-small", "solo"));
  EXPECT_THAT(public_ids({model("a/b.gguf"), model("b.gguf")}), ElementsAre("a/b", "b"));
  EXPECT_THAT(public_ids({model("M/Model.gguf"), model("m/model.gguf")}), ElementsAre("M/Model", "m/model"));
  // Without its shard mark the first name would read the same as the second, so here the id keeps
  // the mark. In the next check nothing clashes and the mark is dropped.
  EXPECT_THAT(public_ids({model("a/b/model-00001-of-00002.gguf"), model("a/b/model.gguf")}),
              ElementsAre("a/b/model-00001-of-00002", "a/b/model"));
  EXPECT_THAT(public_ids({model("Org/Repo/Big-Q4-00001-of-00003.gguf")}), ElementsAre("Big-Q4"));
  // The id of one entry depends on the whole list: adding a model with the same last segment
  // changes it.
  EXPECT_EQ(public_id(kExample[2], kExample), "embed-small");
  EXPECT_EQ(model_id(model("x.GGUF")), "x.GGUF");
}

// An ambiguous name answers 404 just like an unknown one; the code tells them apart, and the
// message lists the full ids to choose from.
TEST(ResolveModel, ExampleRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"embed-small", "beta/embed/embed-small.gguf"},
      {"EMBED-SMALL.gguf", "beta/embed/embed-small.gguf"},
      {"beta/embed/embed-small.gguf", "beta/embed/embed-small.gguf"},
      {"solo-00001-of-00002", "solo-00001-of-00002.gguf"},
      {"solo", "solo-00001-of-00002.gguf"},
      {"alpha/chat-7b/chat-7b-q4", "alpha/chat-7b/chat-7b-q4.gguf"},
      {"chat-7b-q4",
       "model_ambiguous 404 'chat-7b-q4' matches 2 models; use the full id: alpha/chat-7b/chat-7b-q4, "
       "beta/chat-7b/chat-7b-q4"},
      {"gamma", "model_not_found 404 no model matches 'gamma'; see GET /v1/models for the available ids"},
      {"", "model_not_found 404 no model matches ''; see GET /v1/models for the available ids"},
      {"small", "model_not_found 404 no model matches 'small'; see GET /v1/models for the available ids"},
  };
  for (const auto& [requested, expected] : cases) EXPECT_EQ(outcome(kExample, requested), expected) << requested;
}

TEST(ResolveModel, ExactFormsCaseAndReadiness) {
  EXPECT_EQ(outcome({model("x.gguf")}, "x.gguf"), "x.gguf");
  // "b" is also the end of "a/b", but a request that is the full id of one model picks that model
  // instead of being ambiguous.
  EXPECT_EQ(outcome({model("a/b.gguf"), model("b.gguf")}, "b"), "b.gguf");
  // "m/MODEL" equals neither id byte for byte and equals both without case, so it stays ambiguous;
  // the exact spelling in the next check settles it.
  EXPECT_EQ(outcome({model("M/Model.gguf"), model("m/model.gguf")}, "m/MODEL"),
            "model_ambiguous 404 'm/MODEL' matches 2 models; use the full id: M/Model, m/model");
  EXPECT_EQ(outcome({model("M/Model.gguf"), model("m/model.gguf")}, "m/model"), "m/model.gguf");
  EXPECT_EQ(outcome({model("org/dl.gguf", false)}, "org/dl"),
            "model_not_ready 400 'org/dl' is still downloading; wait for it to finish before loading it");
  EXPECT_EQ(outcome({}, "anything"), "model_not_found 404 no model matches 'anything'; see GET /v1/models for the available ids");
}

TEST(ResolveModel, AbsolutePathsOnlyWithTheFlagAndInsideTheFolder) {
  TempDir home;
  auto dir = home / "models";
  std::filesystem::create_directories(dir / "org");
  korvelith_testing::write_file(dir / "org/m.gguf", "x");
  korvelith_testing::write_file(dir / "org/dl.gguf", "x");
  korvelith_testing::write_file(home / "outside.gguf", "x");
  std::filesystem::create_symlink(dir / "org/m.gguf", home / "link.gguf");
  std::vector<ModelInfo> models = {model("org/dl.gguf", false), model("org/m.gguf")};
  // Replaces the made-up paths of `model` with those of the files written above.
  models[0].path = (dir / "org/dl.gguf").string();
  models[1].path = (dir / "org/m.gguf").string();
  const std::string not_allowed =
      " is not an allowed model path (absolute paths need --allow-absolute-model-paths and must live under the "
      "models directory)";
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  struct Case {
    std::filesystem::path requested;
    bool allow;
    std::string expected;
  };
  // Without the flag an absolute path is treated as an unknown name. With it, a file that exists
  // outside the folder is refused with 400, while a missing one is 404 even though it too lies
  // outside.
  for (const auto& c : std::vector<Case>{
           {dir / "org/m.gguf", true, "org/m.gguf"},
           {dir / "org/../org/m.gguf", true, "org/m.gguf"},
           {home / "link.gguf", true, "org/m.gguf"},  // a link is judged by where it leads
           {dir / "org/m.gguf", false, "model_not_found 404 no model matches " + q(dir / "org/m.gguf") +
                                           "; see GET /v1/models for the available ids"},
           {home / "outside.gguf", true, "model_path_not_allowed 400 " + q(home / "outside.gguf") + not_allowed},
           {home / "missing.gguf", true, "model_not_found 404 no model matches " + q(home / "missing.gguf") +
                                             "; see GET /v1/models for the available ids"},
           {dir / "org/dl.gguf", true, "model_not_ready 400 " + q(dir / "org/dl.gguf") +
                                           " is still downloading; wait for it to finish before loading it"},
       })
    EXPECT_EQ(outcome(models, c.requested.string(), c.allow, dir), c.expected) << c.requested;
}

TEST(Catalog, CachesUntilInvalidatedAndListsAMissingFolderAsEmpty) {
  TempDir home;
  std::filesystem::create_directories(home / "models/org");
  tiny_gguf::make_tiny_model(home / "models/org/a.gguf");
  // An hour outlasts the test, so the second listing must still show one model although two files
  // exist; `invalidate` is what makes the third listing read the folder again.
  Catalog catalog(home / "models", std::chrono::hours(1));
  EXPECT_EQ(catalog.list_blocking().size(), 1u);
  tiny_gguf::make_tiny_model(home / "models/org/b.gguf");
  EXPECT_EQ(catalog.list_blocking().size(), 1u);
  catalog.invalidate();
  auto listed = catalog.list_blocking();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "org/b.gguf");
  EXPECT_TRUE(Catalog(home / "nowhere").list_blocking().empty());
}

}  // namespace
