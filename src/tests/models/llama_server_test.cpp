// The local-models commands, through korvelithctl as people and later tests drive them,
// and in-process for the refusals.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/models/llama_server.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "tiny_gguf/gguf_writer.hpp"
#include "tiny_gguf/tiny_model.hpp"

#include "korvelith_core/gguf.hpp"
#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

namespace fs = std::filesystem;
using korvelith_core::json::Json;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

using Run = korvelith_testing::CommandRun;

// Starts a new process for each call, with HOME pointing at the test's folder, so nothing loaded
// by one call is there for the next.
Run korvelithctl_invoke(const fs::path& home, const std::string& command, const Json& args) {
  return korvelith_testing::run_program(korvelith_testing::korvelithctl_path(), {"invoke", command, args.dump()},
                                        {"HOME=" + home.string()});
}

// Metadata without a single tensor is enough here, because the listing tells a projector and its
// abilities from the header. The folder has to be made before the file is written.
void write_projector(const fs::path& path) {
  tiny_gguf::GgufWriter w;
  w.add("general.architecture", tiny_gguf::Value::string("clip"));
  w.add("clip.has_vision_encoder", tiny_gguf::Value::boolean(true));
  fs::create_directories(path.parent_path());
  w.write_file(path);
}

// Writes a complete model that the server can really load, unlike the plain text files other tests
// use as partial downloads.
void make_tiny(const fs::path& path, uint64_t seed = 1) {
  fs::create_directories(path.parent_path());
  tiny_gguf::make_tiny_model(path, seed);
}

class ModelCommands : public ::testing::Test {
 protected:
  TempDir home;
  // Resolved because the commands report resolved paths and the tests compare them as strings. It
  // is computed from `home`, which must stay declared above it. The folder itself does not exist
  // until a test writes into it.
  fs::path models = fs::weakly_canonical(home.path()) / ".config" / "korvelith" / "models";
};

TEST_F(ModelCommands, KorvelithctlListsTheModelsFolderOfAFreshHome) {
  make_tiny(models / "tiny-owner/tiny-chat/tiny.gguf");
  write_projector(models / "tiny-owner/tiny-chat/mmproj-tiny-f16.gguf");
  make_tiny(models / "tiny-owner/downloading/half.gguf", 2);
  write_file(models / "tiny-owner/downloading/half.gguf.part", "partial bytes");
  make_tiny(models / "tiny-owner/split/s-00001-of-00002.gguf", 3);
  write_file(models / "tiny-owner/split/s-00002-of-00002.gguf.part", "partial bytes");

  // Six files give three rows: the projector is attached to the model beside it, and the two
  // partial files only affect whether their models are ready.
  auto r = korvelithctl_invoke(home.path(), "llama_list_models", {{"modelPath", models.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = Json::parse(r.out);
  ASSERT_TRUE(rows.is_array()) << r.out;
  ASSERT_EQ(rows.size(), 3u) << r.out;
  std::vector<std::string> keys;
  // Parsed a second time because Json sorts its keys, while OrderedJson keeps them as printed, and
  // the order is part of what is checked.
  auto ordered = korvelith_core::json::OrderedJson::parse(r.out);
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size_bytes", "n_ctx", "template_supports_thinking",
                                            "template_supports_reasoning_effort",
                                            "template_supports_reasoning_strength", "mmproj_path", "supports_vision",
                                            "supports_audio", "template_supports_tools", "arch", "size_label",
                                            "organization", "is_embedding", "is_transcription", "modified_ms",
                                            "ready", "open_error"}));

  // Looking rows up by name keeps the checks below independent of the order in which the folder is
  // walked.
  std::map<std::string, Json> by_name;
  for (const auto& row : rows) by_name[row["name"].get<std::string>()] = row;
  const Json& tiny = by_name["tiny-owner/tiny-chat/tiny.gguf"];
  EXPECT_EQ(tiny["path"], (models / "tiny-owner/tiny-chat/tiny.gguf").string());
  EXPECT_EQ(tiny["size_bytes"], fs::file_size(models / "tiny-owner/tiny-chat/tiny.gguf"));
  EXPECT_EQ(tiny["n_ctx"], tiny_gguf::TinyModel::context);
  EXPECT_EQ(tiny["arch"], "llama");
  EXPECT_EQ(tiny["mmproj_path"], (models / "tiny-owner/tiny-chat/mmproj-tiny-f16.gguf").string());
  // Comes from the projector next to the model, not from the model itself; the same tiny model
  // loaded without a projector reports false in the shell test below.
  EXPECT_EQ(tiny["supports_vision"], true);
  EXPECT_EQ(tiny["template_supports_tools"], false);
  EXPECT_EQ(tiny["is_embedding"], false);
  EXPECT_EQ(tiny["organization"], nullptr);
  EXPECT_EQ(tiny["ready"], true);
  // The file itself is a complete model, but half.gguf.part beside it marks the download as
  // unfinished.
  EXPECT_EQ(by_name["tiny-owner/downloading/half.gguf"]["ready"], false);
  // The first part of the split is whole and the second exists only as a partial file, so the
  // model as a whole is not ready. Its projector is null because the one projector lies in another
  // model's folder.
  EXPECT_EQ(by_name["tiny-owner/split/s-00001-of-00002.gguf"]["ready"], false);
  EXPECT_EQ(by_name["tiny-owner/split/s-00001-of-00002.gguf"]["mmproj_path"], nullptr);

  r = korvelithctl_invoke(home.path(), "llama_chat_template",
                          {{"path", (models / "tiny-owner/tiny-chat/tiny.gguf").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto meta = korvelith_core::gguf::read_meta(models / "tiny-owner/tiny-chat/tiny.gguf");
  ASSERT_TRUE(meta && meta->chat_template);
  // Compared as exact text, so the key order and the closing newline count as well.
  EXPECT_EQ(r.out, korvelith_core::json::dump(korvelith_core::json::OrderedJson{
                       {"chat_template", *meta->chat_template}, {"n_ctx_train", tiny_gguf::TinyModel::context}}) +
                       "\n");
  // The comparison above takes its expected value from the same metadata reader; this checks the
  // template's content independently, so an empty one would not pass.
  EXPECT_NE(meta->chat_template->find("<|im_start|>"), std::string::npos);
}

TEST_F(ModelCommands, RefusesPathsOutsideTheModelFoldersAndUnreadableHeaders) {
  // Core runs inside the test process, so HOME is changed here rather than handed to a child. It
  // is set before `core` is made and, by reverse destruction, restored after `core` is gone.
  ScopedEnv env("HOME", home.path().string());
  TempDir elsewhere;
  // A valid model, so the refusal can only be about where it lies.
  make_tiny(elsewhere / "m.gguf");
  auto bare = write_file(models / "o/n/notes.gguf", "not a header");

  korvelith_lib::Core core;
  const std::string hint = ". Pick a models folder with Browse in Settings → Connections.";
  auto listed = core.dispatcher().call_blocking("llama_list_models", {{"modelPath", elsewhere.path().string()}});
  // Comparing with std::unexpected fails on a success as well as on a different message, so no
  // separate check for an error is needed.
  EXPECT_EQ(listed, std::unexpected(elsewhere.path().string() +
                                    ": path is not inside a folder you have opened in Korvelith" + hint));
  auto relative = core.dispatcher().call_blocking("llama_chat_template", {{"path", "m.gguf"}});
  EXPECT_EQ(relative, std::unexpected("m.gguf: path must be absolute" + hint));
  auto unreadable = core.dispatcher().call_blocking("llama_chat_template", {{"path", bare.string()}});
  EXPECT_EQ(unreadable, std::unexpected("could not read GGUF metadata from " + fs::canonical(bare).string()));

  // A bad GGUF file still gets a row, which says why it cannot be opened; the listing
  // never fails on one, and loading it is refused in those words, before any server runs.
  auto rows = core.dispatcher().call_blocking("llama_list_models", {{"modelPath", models.string()}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["name"], "o/n/notes.gguf");
  EXPECT_EQ((*rows)[0]["arch"], nullptr);
  // Ready and openable are separate matters: no partial file lies beside this one, so it is ready,
  // and open_error alone says that its header is bad.
  EXPECT_EQ((*rows)[0]["ready"], true);
  EXPECT_EQ((*rows)[0]["open_error"], "it is not a GGUF file");
  EXPECT_EQ(core.dispatcher().call_blocking("llama_load", {{"path", bare.string()}}),
            std::unexpected("This model cannot be opened: it is not a GGUF file."));
  // A refused load must leave no trace: the call succeeds and its value is null, meaning that no
  // model is loaded.
  auto loaded = core.dispatcher().call_blocking("llama_loaded_model", Json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, nullptr);

  auto missing = core.dispatcher().call_blocking("llama_list_models", Json::object());
  ASSERT_FALSE(missing);
  // Only the name of the missing argument is looked for, which leaves the rest of the message free
  // to change.
  EXPECT_NE(missing.error().find("modelPath"), std::string::npos) << missing.error();
}

}  // namespace

namespace {

TEST(ChatManager, MadeAtStartUpFromTheResolvedServer) {
  {
    // Has to be set before Core is made, since the server path is resolved during start-up.
    // Nothing exists at this path, so start-up may neither run the program nor fail because it is
    // absent.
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
  // Takes the variable out of the environment, so that a value set in the developer's shell cannot
  // hide the default. The block above has ended by now, so its override is gone too.
  ScopedEnv none("KORVELITH_LLAMA_SERVER", std::nullopt);
  auto made = korvelith_lib::llama_server::new_state();
  ASSERT_TRUE(made) << made.error();
  // Without an override the path is the llama-server in the sidecar folder. The double dereference
  // goes through the expected value and then the pointer it holds.
  EXPECT_EQ((*made)->config().executable, korvelith_testing::sidecar_dir() / "llama-server");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Loading through the shell, as a person watches it

namespace {

using Shell = korvelith_testing::CtlSession;

// Replies carry no "event" key, so the empty default makes them fall through. The order of arrival
// is kept, which callers need for the first and last event.
std::vector<Json> progress_events(const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (l.value("event", "") == "llama:load-progress") out.push_back(l["payload"]);
  return out;
}

// Gives the HTTP status, or 0 when no answer came at all. A test can thus tell a server that is
// gone (0) from one that answers with an error.
long health(const std::string& base_url) {
  korvelith_core::http::Options o;
  o.timeout = std::chrono::seconds(10);
  auto root = base_url.substr(0, base_url.size() - 3);
  auto r = korvelith_core::http::fetch_blocking(korvelith_core::http::Request(root + "/health"), o);
  return r ? r->status : 0;
}


TEST_F(ModelCommands, DeletingTheLoadedModelStopsItsServerFirst) {
  const auto model = models / "tiny-owner/tiny-chat/tiny.gguf";
  make_tiny(model);
  Shell shell(Shell::home_env(home.path()));
  auto lines = shell.exchange(R"(llama_load {"path":")" + model.string() + R"(","nCtx":256})");
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines.back().contains("ok")) << lines.back().dump();
  const std::string base = lines.back()["ok"]["base_url"];
  // Shows that the server was up, without which the check after the deletion would prove nothing.
  ASSERT_EQ(health(base), 200);

  auto deleted = shell.exchange(R"(llama_delete_model {"path":")" + model.string() + R"(","root":null})");
  ASSERT_TRUE(deleted.back().contains("ok")) << deleted.back().dump();
  EXPECT_NE(health(base), 200);
  const fs::path trash = home.path() / "data/Trash";
  // The model's folder moves to the Trash as a whole. The owner's folder, left empty by that,
  // follows as an entry of its own, hence two info files; the models folder itself has to stay.
  EXPECT_TRUE(fs::exists(trash / "files/tiny-chat/tiny.gguf"));
  EXPECT_TRUE(fs::exists(trash / "info/tiny-chat.trashinfo"));
  EXPECT_TRUE(fs::exists(trash / "info/tiny-owner.trashinfo"));
  EXPECT_FALSE(fs::exists(models / "tiny-owner"));
  EXPECT_TRUE(fs::is_directory(models));
}

TEST_F(ModelCommands, InvokeLoadReportsTheReasoningEffortLevelsOfTheRealServer) {
  const auto model = models / "tiny-owner/tiny-effort/effort.gguf";
  fs::create_directories(model.parent_path());
  // The template is chosen here because the plain one used by make_tiny yields null for these
  // levels, as the shell test below checks.
  tiny_gguf::make_tiny_model(model, 1, tiny_gguf::ChatTemplate::ReasoningEffort);
  auto r = korvelithctl_invoke(home.path(), "llama_load", {{"path", model.string()}, {"nCtx", 512}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto result = Json::parse(r.out);
  EXPECT_EQ(result["template_supports_reasoning_effort"], true);
  EXPECT_EQ(result["reasoning_effort_levels"], Json::parse(R"(["low","medium","high"])")) << r.out;
}

TEST_F(ModelCommands, ShellLoadsStreamsReplacesAndUnloadsTheTinyModel) {
  const auto model = models / "tiny-owner/tiny-chat/tiny.gguf";
  make_tiny(model);
  Shell shell(Shell::home_env(home.path()));
  const std::string load = R"(llama_load {"path":")" + model.string() + R"(","nCtx":512})";

  // The lines hold the events first and the reply last, so back() is the reply throughout this
  // test.
  auto lines = shell.exchange(load);
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines.back().contains("ok")) << lines.back().dump();
  const Json result = lines.back()["ok"];
  auto events = progress_events(lines);
  ASSERT_FALSE(events.empty()) << "progress events come before the reply";
  // The first event comes before any progress is known, so its value is null and not 0.
  EXPECT_EQ(events.front()["progress"], nullptr);
  EXPECT_EQ(events.front()["model_path"], model.string());
  EXPECT_EQ(events.front()["requested_path"], model.string());
  const std::string base = result["base_url"];
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:") && base.ends_with("/v1")) << base;
  EXPECT_EQ(result["n_ctx"], 512);
  EXPECT_EQ(result["reasoning_effort_levels"], nullptr);
  EXPECT_EQ(result["supports_vision"], false);

  // A streamed chat completion straight to the server while the shell keeps it.
  korvelith_core::http::Options o;
  o.timeout = std::chrono::seconds(120);
  const korvelith_core::http::Request chat(
      "POST", base + "/chat/completions", {{"Content-Type", "application/json"}},
      R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":4})");
  // The blocking fetch collects the whole stream into one body, so the stream's data lines and its
  // closing [DONE] can be searched for afterwards. Four tokens keep the answer short.
  auto streamed = korvelith_core::http::fetch_blocking(chat, o);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->status, 200);
  EXPECT_NE(streamed->body.find("data: "), std::string::npos);
  EXPECT_NE(streamed->body.find("[DONE]"), std::string::npos);

  // The same request reuses it; a different context size replaces it.
  auto again = shell.exchange(load);
  // The closing progress event may come before the first reply or only during the second exchange.
  // Joining both lists accepts either timing, while still requiring that nothing follows it.
  auto all_events = events;
  for (const auto& e : progress_events(again)) all_events.push_back(e);
  EXPECT_TRUE(all_events.back()["done"].get<bool>()) << "the start's last event";
  EXPECT_EQ(all_events.back()["progress"], 1.0);
  ASSERT_TRUE(again.back().contains("ok"));
  // The same address means that the running server was reused; the replacement below has to come
  // up at a different one.
  EXPECT_EQ(again.back()["ok"]["base_url"], base);
  auto smaller = shell.exchange(R"(llama_load {"path":")" + model.string() + R"(","nCtx":256})");
  ASSERT_TRUE(smaller.back().contains("ok")) << smaller.back().dump();
  const std::string replaced = smaller.back()["ok"]["base_url"];
  EXPECT_NE(replaced, base);
  EXPECT_EQ(smaller.back()["ok"]["n_ctx"], 256);
  // Demands 0, not just something other than 200: nothing may answer at the old address any more.
  EXPECT_EQ(health(base), 0) << "the first server is gone";
  EXPECT_EQ(health(replaced), 200);
  EXPECT_EQ(shell.exchange("llama_loaded_model {}").back()["ok"], model.string());
  const std::string root = replaced.substr(0, replaced.size() - 3);
  // This command gives the root address without "/v1", unlike base_url in the reply to a load.
  EXPECT_EQ(shell.exchange(R"(llama_server_url {"path":")" + model.string() + R"("})").back()["ok"], root);
  const auto other = models / "tiny-owner/tiny-chat/other.gguf";
  // This file was never written; the answer is null because it is not the loaded model, even
  // though a server is running.
  EXPECT_EQ(shell.exchange(R"(llama_server_url {"path":")" + other.string() + R"("})").back()["ok"], nullptr);

  // A model that is still downloading never stops the running one.
  const auto partial = models / "tiny-owner/half/half.gguf";
  // A loadable model, so the partial file beside it is the one reason to refuse it.
  make_tiny(partial, 2);
  // Joined as text to get half.gguf.part; the path operator / would name a file inside half.gguf.
  write_file(partial.string() + ".part", "partial");
  auto refused = shell.exchange(R"(llama_load {"path":")" + partial.string() + R"("})");
  EXPECT_EQ(refused.back()["err"],
            "This model is still downloading — wait for the download to finish before loading it.");
  // The refusal has to come before the old server is stopped, or a load that cannot succeed would
  // cost the user the running model.
  EXPECT_EQ(health(replaced), 200);

  auto unloaded = shell.exchange("llama_unload {}");
  EXPECT_EQ(unloaded.back().dump(), R"({"ok":null})");
  EXPECT_EQ(health(replaced), 0);
  EXPECT_EQ(shell.exchange("llama_loaded_model {}").back()["ok"], nullptr);
  // The model's path lies in this test's own temporary folder, so servers of other tests running
  // at the same time are not counted.
  EXPECT_TRUE(korvelith_testing::processes_naming(model.string()).empty()) << "no server process is left";
}

}  // namespace
