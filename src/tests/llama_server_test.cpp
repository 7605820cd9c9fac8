// The local-models commands, through korvelithctl as people and later tests drive them,
// and in-process for the refusals.

#include "korvelith_lib/core.hpp"
#include "korvelith_lib/llama_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/gguf_writer.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include "korvelith_core/gguf.hpp"
#include "korvelith_core/json.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>

namespace {

namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// Paths and JSON arguments pass through a shell here. Single quotes keep the braces and double
// quotes of the JSON literal, and a ' inside is written as '\''.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Run {
  int status = -1;
  std::string out, err;
};

// HOME is set in front of the command, so the child alone sees the test's home and this process
// keeps its own. The output files go to a separate TempDir, which leaves the home under test free
// of extra files, and stdin is /dev/null so the program cannot wait for input.
Run korvelithctl_invoke(const fs::path& home, const std::string& command, const Json& args) {
  TempDir dir;
  std::string cmd = "HOME=" + quote(home.string()) + " " +
                    quote((korvelith_testing::binary_dir() / "tools/korvelithctl/korvelithctl").string()) +
                    " invoke " + quote(command) + " " + quote(args.dump()) + " > " +
                    quote((dir / "out").string()) + " 2> " + quote((dir / "err").string()) + " < /dev/null";
  int raw = std::system(cmd.c_str());
  Run r;
  // The wait status is unpacked into the exit code; without a normal exit the result is -1, which
  // fails the checks for 0.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = korvelith_testing::read_file(dir / "out");
  r.err = korvelith_testing::read_file(dir / "err");
  return r;
}

// Writes a GGUF file with two metadata entries and adds no tensors. Lying beside a model, it is
// what the tests expect to fill that model's mmproj_path and supports_vision.
void write_projector(const fs::path& path) {
  tiny_gguf::GgufWriter w;
  w.add("general.architecture", tiny_gguf::Value::string("clip"));
  w.add("clip.has_vision_encoder", tiny_gguf::Value::boolean(true));
  fs::create_directories(path.parent_path());
  w.write_file(path);
}

// Makes the parent folders first, so a test can name a nested path directly.
void make_tiny(const fs::path& path, uint64_t seed = 1) {
  fs::create_directories(path.parent_path());
  tiny_gguf::make_tiny_model(path, seed);
}

class ModelCommands : public ::testing::Test {
 protected:
  TempDir home;
  // Has to stay below home, because members are initialised in declaration order and this one
  // reads home.path(). Links in the existing part of the path are resolved, so the expected paths
  // match the listed ones even where the temporary folder is reached through a link. The folder
  // itself does not exist until a test writes into it.
  fs::path models = fs::weakly_canonical(home.path()) / ".config" / "korvelith" / "models";
};

TEST_F(ModelCommands, KorvelithctlListsTheModelsFolderOfAFreshHome) {
  // These six files give three rows: the projector and the two .part files get none. half.gguf has
  // a .part of its own name beside it, and the split model's second piece is still a .part, so
  // both must be listed as not ready.
  make_tiny(models / "tiny-owner/tiny-chat/tiny.gguf");
  write_projector(models / "tiny-owner/tiny-chat/mmproj-tiny-f16.gguf");
  make_tiny(models / "tiny-owner/downloading/half.gguf", 2);
  write_file(models / "tiny-owner/downloading/half.gguf.part", "partial bytes");
  make_tiny(models / "tiny-owner/split/s-00001-of-00002.gguf", 3);
  write_file(models / "tiny-owner/split/s-00002-of-00002.gguf.part", "partial bytes");

  auto r = korvelithctl_invoke(home.path(), "llama_list_models", {{"modelPath", models.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = Json::parse(r.out);
  ASSERT_TRUE(rows.is_array()) << r.out;
  ASSERT_EQ(rows.size(), 3u) << r.out;
  std::vector<std::string> keys;
  // The output is parsed a second time because this check is about the order of the fields as
  // printed, which OrderedJson keeps and a plain Json object need not.
  auto ordered = korvelith_core::json::OrderedJson::parse(r.out);
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size_bytes", "n_ctx", "template_supports_thinking",
                                            "template_supports_reasoning_effort",
                                            "template_supports_reasoning_strength", "mmproj_path", "supports_vision",
                                            "supports_audio", "template_supports_tools", "arch", "size_label",
                                            "organization", "is_embedding", "is_transcription", "modified_ms",
                                            "ready"}));

  // Looking rows up by name keeps the test independent of their order. A name that is not listed
  // yields a null row, so the checks on it fail.
  std::map<std::string, Json> by_name;
  for (const auto& row : rows) by_name[row["name"].get<std::string>()] = row;
  const Json& tiny = by_name["tiny-owner/tiny-chat/tiny.gguf"];
  EXPECT_EQ(tiny["path"], (models / "tiny-owner/tiny-chat/tiny.gguf").string());
  EXPECT_EQ(tiny["size_bytes"], fs::file_size(models / "tiny-owner/tiny-chat/tiny.gguf"));
  EXPECT_EQ(tiny["n_ctx"], tiny_gguf::TinyModel::context);
  EXPECT_EQ(tiny["arch"], "llama");
  EXPECT_EQ(tiny["mmproj_path"], (models / "tiny-owner/tiny-chat/mmproj-tiny-f16.gguf").string());
  EXPECT_EQ(tiny["supports_vision"], true);
  EXPECT_EQ(tiny["template_supports_tools"], false);
  EXPECT_EQ(tiny["is_embedding"], false);
  // Stays null even though the model lies under a folder named tiny-owner.
  EXPECT_EQ(tiny["organization"], nullptr);
  EXPECT_EQ(tiny["ready"], true);
  EXPECT_EQ(by_name["tiny-owner/downloading/half.gguf"]["ready"], false);
  EXPECT_EQ(by_name["tiny-owner/split/s-00001-of-00002.gguf"]["ready"], false);
  // The projector counts for its own folder; a model elsewhere under the same owner does not pick
  // it up.
  EXPECT_EQ(by_name["tiny-owner/split/s-00001-of-00002.gguf"]["mmproj_path"], nullptr);

  r = korvelithctl_invoke(home.path(), "llama_chat_template",
                          {{"path", (models / "tiny-owner/tiny-chat/tiny.gguf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto meta = korvelith_core::gguf::read_meta(models / "tiny-owner/tiny-chat/tiny.gguf");
  ASSERT_TRUE(meta && meta->chat_template);
  // The whole output is compared as text, so key order and the single closing newline count too.
  // The expected template is read straight from the file's metadata, not copied into the test.
  EXPECT_EQ(r.out, korvelith_core::json::dump(korvelith_core::json::OrderedJson{
                       {"chat_template", *meta->chat_template}, {"n_ctx_train", tiny_gguf::TinyModel::context}}) +
                       "\n");
  EXPECT_NE(meta->chat_template->find("<|im_start|>"), std::string::npos);
}

TEST_F(ModelCommands, RefusesPathsOutsideTheModelFoldersAndUnreadableHeaders) {
  // The core runs inside this process here, so HOME is changed for the process itself, and before
  // the core is made, so that nothing it reads at start comes from the real home.
  ScopedEnv env("HOME", home.path().string());
  TempDir elsewhere;
  // A well-formed model, so the refusal below is about where it lies and not about its contents.
  make_tiny(elsewhere / "m.gguf");
  auto bare = write_file(models / "o/n/notes.gguf", "not a header");

  korvelith_lib::Core core;
  const std::string hint = ". Pick a models folder with Browse in Settings → Connections.";
  auto listed = core.dispatcher().call_blocking("llama_list_models", {{"modelPath", elsewhere.path().string()}});
  EXPECT_EQ(listed, std::unexpected(elsewhere.path().string() +
                                    ": path is not inside a folder you have opened in Korvelith" + hint));
  // A relative path gets a message of its own, with the same hint at the end.
  auto relative = core.dispatcher().call_blocking("llama_chat_template", {{"path", "m.gguf"}});
  EXPECT_EQ(relative, std::unexpected("m.gguf: path must be absolute" + hint));
  auto unreadable = core.dispatcher().call_blocking("llama_chat_template", {{"path", bare.string()}});
  // The file lies inside the models folder, so it passes the folder check and fails at its header.
  // The error names the resolved path, hence fs::canonical here rather than the path as passed.
  EXPECT_EQ(unreadable, std::unexpected("could not read GGUF metadata from " + fs::canonical(bare).string()));

  // A bad GGUF file still gets a row; the listing never fails on one.
  auto rows = core.dispatcher().call_blocking("llama_list_models", {{"modelPath", models.string()}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["name"], "o/n/notes.gguf");
  EXPECT_EQ((*rows)[0]["arch"], nullptr);
  // An unreadable header leaves arch null but does not clear ready; the rows that are not ready in
  // these tests have a .part file beside them.
  EXPECT_EQ((*rows)[0]["ready"], true);

  auto missing = core.dispatcher().call_blocking("llama_list_models", Json::object());
  ASSERT_FALSE(missing);
  // The wording is left open, but the error must name the missing argument.
  EXPECT_NE(missing.error().find("modelPath"), std::string::npos) << missing.error();
}

}  // namespace

namespace {

TEST(ChatManager, MadeAtStartUpFromTheResolvedServer) {
  {
    // The path need not exist: the state is still made and carries it in its config, with no model
    // loaded. The block ends this override and its core before the variable is set again below,
    // and core, declared later, is destroyed first.
    ScopedEnv over("KORVELITH_LLAMA_SERVER", "/nowhere/llama-server");
    korvelith_lib::Core core;
    auto server = core.app().state<korvelith_core::llama::LlamaServer>();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->config().executable, fs::path("/nowhere/llama-server"));
    EXPECT_EQ(server->config().n_gpu_layers, 999u);
    EXPECT_TRUE(server->config().extra_args.empty());
    EXPECT_FALSE(server->is_embedding());
    EXPECT_EQ(server->loaded_model(), std::nullopt);
  }
  // Without the variable, the executable is the llama-server in the sidecar folder. new_state is
  // called directly, so this half needs no Core.
  ScopedEnv none("KORVELITH_LLAMA_SERVER", std::nullopt);
  auto made = korvelith_lib::llama_server::new_state();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)->config().executable, korvelith_testing::sidecar_dir() / "llama-server");
}

}  // namespace
