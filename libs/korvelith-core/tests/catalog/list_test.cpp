/*
 * Writes small GGUF files into a temporary home folder and checks what the catalog reports about
 * them. The helpers produce model and projector headers with chosen keys, and the fixture gives
 * each test a fresh models folder and an empty metadata cache. The tests then cover the listed
 * rows and their JSON form, the folder walk with its depth, order and links, the readiness of
 * models with partial files, and the short metadata record with the chat template. Much of this
 * rests on the difference between a key that is absent and one that is written as false or zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "korvelith_core/catalog.hpp"
#include "korvelith_core/gguf.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/gguf_writer.hpp"

namespace cat = korvelith_core::catalog;
namespace fs = std::filesystem;
using korvelith_core::json::OrderedJson;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using tiny_gguf::GgufWriter;
using tiny_gguf::Value;

namespace {

// An unset field leaves its key out of the file. Tests fill this by position, as in `{template,
// context, label, pooling}`, so reordering the fields would change what they write.
struct Header {
  std::optional<std::string> chat_template;
  std::optional<uint32_t> context_length;
  std::optional<std::string> size_label;
  std::optional<uint32_t> pooling;
};

// A GGUF file holding only the header keys a listing reads.
fs::path write_model(const fs::path& path, const Header& h = {}) {
  GgufWriter w;
  // The context and pooling keys below are prefixed with this architecture's name, so the three
  // have to change together.
  w.add("general.architecture", Value::string("llama"));
  if (h.size_label) w.add("general.size_label", Value::string(*h.size_label));
  if (h.context_length) w.add("llama.context_length", Value::u32(*h.context_length));
  if (h.pooling) w.add("llama.pooling_type", Value::u32(*h.pooling));
  if (h.chat_template) w.add("tokenizer.chat_template", Value::string(*h.chat_template));
  // Lets a test name a deep path such as `o/n/q4/m.gguf` without making its folders first.
  fs::create_directories(path.parent_path());
  w.write_file(path);
  return path;
}

// Each flag has three states: unset omits the key, while false writes an explicit false. The f16
// projector of `o/chat` omits both encoder keys, and its row is still expected to support vision
// and not audio.
struct Projector {
  std::optional<bool> vision;
  std::optional<bool> audio;
  std::optional<std::string> type;
};

fs::path write_projector(const fs::path& path, const Projector& p) {
  GgufWriter w;
  w.add("general.architecture", Value::string("clip"));
  if (p.type) w.add("clip.projector_type", Value::string(*p.type));
  if (p.vision) w.add("clip.has_vision_encoder", Value::boolean(*p.vision));
  if (p.audio) w.add("clip.has_audio_encoder", Value::boolean(*p.audio));
  fs::create_directories(path.parent_path());
  w.write_file(path);
  return path;
}

// A repeated name would keep the last row. Looking up a name that is not there inserts a default
// row and does not fail, which is why the list of names is checked before rows are picked out.
std::map<std::string, cat::ModelInfo> by_name(const std::vector<cat::ModelInfo>& rows) {
  std::map<std::string, cat::ModelInfo> out;
  for (const auto& r : rows) out[r.name] = r;
  return out;
}

std::vector<std::string> names(const std::vector<cat::ModelInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class CatalogList : public ::testing::Test {
 protected:
  // The cache outlives a single test, so it is emptied first; no test then starts with headers
  // read by an earlier one.
  void SetUp() override { korvelith_core::gguf::detail::clear_meta_cache(); }

  // Declaration order matters: `home_env` and `models` are both built from `home`, and destruction
  // runs in reverse, so `home_env` ends while `home` still exists.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // Resolves links in the temporary path, so the expected strings built from `models` name the
  // real folders.
  fs::path models = fs::weakly_canonical(home.path()) / ".config" / "korvelith" / "models";
};

}  // namespace

TEST_F(CatalogList, RowsOfCompletePartialShardedAndMultimodalModels) {
  // The template mentions `tools` and `enable_thinking`, which is what sets those two flags in the
  // expected JSON; the two reasoning flags stay false.
  write_model(models / "o/chat/m.gguf",
              {"{% if tools %}{{ enable_thinking }}{% endif %}", 4096, std::string("8B"), std::nullopt});
  write_projector(models / "o/chat/mmproj-m-f16.gguf", {std::nullopt, std::nullopt, std::nullopt});
  // Sits beside the f16 projector and denies both encoders. The row must name f16 and still report
  // vision, so this file has no say in it.
  write_projector(models / "o/chat/mmproj-m-f32.gguf", {false, false, std::nullopt});
  write_model(models / "o/part/p.gguf");
  // The finished file and its own `.part` exist together: the row stays under `p.gguf` but is not
  // ready.
  write_file(models / "o/part/p.gguf.part", "half");
  for (const char* shard : {"s-00001-of-00003.gguf", "s-00002-of-00003.gguf", "s-00003-of-00003.gguf"})
    write_model(models / "o/shards" / shard, {std::nullopt, 2048, std::nullopt, std::nullopt});
  write_model(models / "o/speech/a.gguf");
  write_projector(models / "o/speech/mmproj-a.gguf", {false, true, std::string("granite_speech")});
  write_model(models / "o/pendproj/q.gguf", {std::string("plain"), std::nullopt, std::nullopt, 1});
  write_file(models / "o/pendproj/mmproj-x-bf16.gguf.part", "half");
  // Five bytes: the magic and the first byte of the version field, so the header ends inside its
  // second value. This is also the `size_bytes` of 5 expected below.
  write_file(models / "o/broken/cut.gguf", "GGUF\x03");
  // None of the four files in `o/aux` may appear as a row: three are valid GGUF files left out
  // because of their names, the last is no GGUF file at all.
  write_model(models / "o/aux/imatrix.gguf");
  write_model(models / "o/aux/Qwen3-8B-MTP-Q4_K_M.gguf");
  write_model(models / "o/aux/x.dflash.gguf");
  write_file(models / "o/aux/notes.txt", "not a model");

  auto rows = cat::list_models(models);
  // Comparing the whole vector checks order, omissions and the folding of three shards into a
  // single row under the first shard's name.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"o/broken/cut.gguf", "o/chat/m.gguf", "o/part/p.gguf",
                                                   "o/pendproj/q.gguf", "o/shards/s-00001-of-00003.gguf",
                                                   "o/speech/a.gguf"}));
  auto row = by_name(rows);

  // The whole JSON form: every key in order, nulls written out.
  const auto& chat = row["o/chat/m.gguf"];
  ASSERT_TRUE(chat.modified_ms.has_value());
  struct stat st{};
  ASSERT_EQ(::lstat((models / "o/chat/m.gguf").c_str(), &st), 0);
  // Whole milliseconds, with the rest cut off: 12 s and 345,678,901 ns give 12,345.
  EXPECT_EQ(*chat.modified_ms, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  std::string expected =
      R"({"path":")" + (models / "o/chat/m.gguf").string() +
      R"(","name":"o/chat/m.gguf","size_bytes":)" + std::to_string(fs::file_size(models / "o/chat/m.gguf")) +
      R"(,"n_ctx":4096,"template_supports_thinking":true,"template_supports_reasoning_effort":false,)"
      R"("template_supports_reasoning_strength":false,"mmproj_path":")" +
      (models / "o/chat/mmproj-m-f16.gguf").string() +
      R"(","supports_vision":true,"supports_audio":false,"template_supports_tools":true,"arch":"llama",)"
      R"("size_label":"8B","organization":null,"is_embedding":false,"is_transcription":false,"modified_ms":)" +
      std::to_string(*chat.modified_ms) + R"(,"ready":true,"open_error":null})";
  // Compared as text, so moving, renaming or adding a key in the JSON form breaks this check.
  EXPECT_EQ(korvelith_core::json::dump(OrderedJson(chat)), expected);

  // A header that cannot be read leaves every fact unknown, but the row stays, and says why.
  EXPECT_EQ(korvelith_core::json::dump(OrderedJson(row["o/broken/cut.gguf"])),
            R"({"path":")" + (models / "o/broken/cut.gguf").string() +
                R"(","name":"o/broken/cut.gguf","size_bytes":5,"n_ctx":null,"template_supports_thinking":null,)"
                R"("template_supports_reasoning_effort":null,"template_supports_reasoning_strength":null,)"
                R"("mmproj_path":null,"supports_vision":false,"supports_audio":false,"template_supports_tools":null,)"
                R"("arch":null,"size_label":null,"organization":null,"is_embedding":null,"is_transcription":false,)"
                R"("modified_ms":)" +
                std::to_string(*row["o/broken/cut.gguf"].modified_ms) +
                R"(,"ready":true,"open_error":"its header is damaged or cut short"})");

  EXPECT_FALSE(row["o/part/p.gguf"].ready);
  // False, not null: the header was read and has no template, unlike the broken file, where the
  // answer stays unknown.
  EXPECT_EQ(row["o/part/p.gguf"].template_supports_tools, false) << "a read header without template";

  const auto& shards = row["o/shards/s-00001-of-00003.gguf"];
  uint64_t shard_size = fs::file_size(models / "o/shards/s-00002-of-00003.gguf");
  // The three shards are written with the same header and so have the same size, which lets one of
  // them stand for the total.
  EXPECT_EQ(shards.size_bytes, 3 * shard_size);
  EXPECT_EQ(shards.n_ctx, 2048u);
  EXPECT_TRUE(shards.ready);

  const auto& speech = row["o/speech/a.gguf"];
  EXPECT_EQ(speech.supports_vision, false);
  EXPECT_EQ(speech.supports_audio, true);
  EXPECT_TRUE(speech.is_transcription);
  EXPECT_TRUE(speech.ready);

  const auto& pending = row["o/pendproj/q.gguf"];
  EXPECT_FALSE(pending.ready) << "its projector is still downloading";
  // A partial projector holds the model back but is not offered as a path.
  EXPECT_EQ(pending.mmproj_path, std::nullopt);
  EXPECT_EQ(pending.is_embedding, true);
  EXPECT_EQ(pending.template_supports_thinking, false);

  // A missing shard makes the set unready but keeps its row, now smaller.
  fs::remove(models / "o/shards/s-00003-of-00003.gguf");
  write_file(models / "o/shards/s-00003-of-00003.gguf.part", "half");
  // `auto` copies the row; a reference would point into a map that is gone after this statement.
  auto again = by_name(cat::list_models(models))["o/shards/s-00001-of-00003.gguf"];
  EXPECT_FALSE(again.ready);
  // The bytes of the `.part` file are not counted, so the size falls from three shards to two.
  EXPECT_EQ(again.size_bytes, 2 * shard_size);
}

TEST_F(CatalogList, WalkDepthOrderAndUnreadableFolders) {
  TempDir scan;
  // Six folders below the scanned one is still within reach; the next file lies seven down and
  // must be missing from the rows.
  write_model(scan / "1/2/3/4/5/6/deep.gguf");
  write_model(scan / "1/2/3/4/5/6/7/too-deep.gguf");
  write_model(scan / "a/x.gguf");
  // Upper case sorts before lower case, so `B/x.gguf` comes ahead of `a/x.gguf`.
  write_model(scan / "B/x.gguf");
  write_model(scan / "top.gguf");
  fs::create_directories(scan / "linked");
  // A link that stays inside the scanned folder is followed, so the same file is listed twice, as
  // `a/x.gguf` and `linked/to-a/x.gguf`.
  fs::create_symlink(scan / "a", scan / "linked/to-a");
  // Links that lead out of the scanned folder are not models of it.
  TempDir outside;
  write_model(outside / "o/out.gguf");
  fs::create_symlink(outside / "o", scan / "linked/to-outside");
  fs::create_symlink(outside / "o/out.gguf", scan / "linked/out.gguf");
  fs::create_symlink(scan / "missing.gguf", scan / "linked/dangling.gguf");

  // The foreign and dangling links must be passed over without a message. Reading the captured
  // text also ends the capture, so each start needs its own read.
  testing::internal::CaptureStderr();
  auto rows = cat::list_models(scan.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names(rows), (std::vector<std::string>{"1/2/3/4/5/6/deep.gguf", "B/x.gguf", "a/x.gguf",
                                                   "linked/to-a/x.gguf", "top.gguf"}));
  EXPECT_EQ(rows[0].path, (scan / "1/2/3/4/5/6/deep.gguf").string());
  // Outside the models folder a model's own folder alone is searched for projectors.
  EXPECT_EQ(rows[0].mmproj_path, std::nullopt);

  // The scanned path's spelling does not change the names.
  EXPECT_EQ(names(cat::list_models(scan.path().string() + "/")), names(rows));
  std::vector<cat::ModelInfo> walked;
  // The walk starts in `a`, yet names stay relative to the first argument: `a/x.gguf`, not
  // `x.gguf`.
  cat::walk_gguf(scan.path(), scan / "a", walked, 1);
  EXPECT_EQ(names(walked), (std::vector<std::string>{"a/x.gguf"}));

  testing::internal::CaptureStderr();
  EXPECT_TRUE(cat::list_models(scan / "missing").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A missing folder is empty and silent, but a file in place of a folder is reported. The number
  // in the message is the Linux error code for "Not a directory".
  testing::internal::CaptureStderr();
  EXPECT_TRUE(cat::list_models(scan / "top.gguf").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[llama] skipping unreadable dir " + (scan / "top.gguf").string() + ": Not a directory (os error 20)\n");
}

TEST_F(CatalogList, ReadinessFollowsTheNearestProjectorFolder) {
  // A finished projector in the model's own folder settles it; a partial one further up
  // belongs to another quantisation.
  auto model = write_model(models / "o/n/q4/m.gguf");
  write_projector(models / "o/n/q4/mmproj-f16.gguf", {});
  write_file(models / "o/n/mmproj-bf16.gguf.part", "half");
  EXPECT_TRUE(cat::model_ready_in(model, models));
  EXPECT_TRUE(cat::model_ready(model));

  fs::remove(models / "o/n/q4/mmproj-f16.gguf");
  // With the finished projector gone, the search moves up to `o/n`, where there is just a partial
  // one.
  EXPECT_FALSE(cat::model_ready_in(model, models)) << "now the repository's projector is the one";
  EXPECT_TRUE(cat::model_ready_in(model, std::nullopt)) << "no root: only the model's folder";

  // Shard indices are counted, not compared with the total.
  auto first = write_model(models / "o/s/x-00001-of-00002.gguf");
  // Indices 1 and 5 are two distinct ones and the name says "of 2", so the set counts as complete.
  write_model(models / "o/s/x-00005-of-00002.gguf");
  EXPECT_TRUE(cat::model_ready_in(first, models));
  // Belongs to the same set although its numbers are not padded with zeros. Indices 1, 3 and 5
  // make three where two are due.
  write_model(models / "o/s/x-3-of-2.gguf");
  EXPECT_FALSE(cat::model_ready_in(first, models)) << "three distinct indices";
}

TEST_F(CatalogList, ModelMetaOfTheChatTemplateCommand) {
  auto full = write_model(models / "o/n/m.gguf", {std::string("{{ messages }}"), 8192, std::nullopt, std::nullopt});
  auto bare = write_model(models / "o/n/bare.gguf");
  // The name ends in `.gguf`, so it is the content that makes the read fail.
  auto text = write_file(models / "o/n/readme.gguf", "hello");

  EXPECT_EQ(cat::read_model_meta(full.string()), (cat::ModelMeta{"{{ messages }}", 8192}));
  // This record has no nulls: a missing template reads as an empty string and a missing context
  // length as 0.
  EXPECT_EQ(cat::read_model_meta(bare.string()), (cat::ModelMeta{"", 0}));
  EXPECT_EQ(cat::read_model_meta(text.string()),
            std::unexpected("could not read GGUF metadata from " + text.string()));
  EXPECT_EQ(korvelith_core::json::dump(OrderedJson(cat::ModelMeta{"t", 7})), R"({"chat_template":"t","n_ctx_train":7})");
}
