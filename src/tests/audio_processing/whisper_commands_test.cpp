// The speech model commands: whisper models listed and deleted, the Granite model's status,
// download and deletion. Sidecars that must be running are started in the test's own app
// state on the stand-ins; the rest goes through korvelithctl from the stand-in folder.

#include "korvelith_lib/audio_processing/whisper.hpp"

#include <gtest/gtest.h>

#include "korvelith_core/json.hpp"
#include "korvelith_lib/memory/memory.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "support/speech_app.hpp"

namespace rt = korvelith_core::rt;
namespace fs = std::filesystem;
using korvelith_lib::ipc::Json;
using korvelith_lib::ipc::Reply;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::processes_naming;
using korvelith_testing::write_file;

namespace {

// A success is turned into text as well, so comparing it with an expected error fails and shows
// the reply that came instead.
std::string error_of(const Reply& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }

TEST(WhisperCommands, DeletingStopsTheServerOnlyForItsOwnModelAndOnlyAfterTheChecks) {
  speech_app::SpeechApp s;
  const fs::path repo = s.models / "ggerganov/whisper.cpp";
  const fs::path loaded = write_file(repo / "ggml-base.en.bin", "a");
  const fs::path other = write_file(repo / "ggml-small.bin", "b");
  const fs::path gguf = write_file(repo / "model.gguf", "c");
  ASSERT_TRUE(rt::block_on(korvelith_lib::whisper::warm_model(s.app, loaded.string())));
  // Both sides must agree: the app's own record of a loaded model, and exactly one live process
  // that names the model's path. A server that is recorded but dead, or started twice, fails.
  auto running = [&] { return s.whisper->loaded_model().has_value() && processes_naming(loaded.string()).size() == 1; };
  ASSERT_TRUE(running());
  // The running server is one of the app's helper processes.
  const auto rows = korvelith_lib::memory::server_rows(s.app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "Transcription (whisper)");

  // Refusals change nothing: the server runs on, the files stay.
  EXPECT_EQ(error_of(s.call("whisper_delete_model", {{"file", "model.gguf"}})), "not a whisper model: model.gguf");
  // A .part file beside the model is what makes it count as downloading. It is removed again
  // below, or the later deletion of this same model would be refused too.
  write_file(loaded.string() + ".part", "partial");
  EXPECT_EQ(error_of(s.call("whisper_delete_model", {{"file", "ggml-base.en.bin"}})), "this model is still downloading");
  fs::remove(loaded.string() + ".part");
  // Just the refusal is checked here, not its wording.
  EXPECT_FALSE(s.call("whisper_delete_model", {{"file", "../../escape/ggml-x.bin"}}));
  EXPECT_TRUE(running());
  EXPECT_TRUE(fs::exists(gguf) && fs::exists(loaded));

  // Never downloaded: nothing to do. Another model: to the Trash, the server untouched.
  EXPECT_EQ(s.call("whisper_delete_model", {{"file", "ggml-large-v3.bin"}}), Reply(nullptr));
  // The file is moved, not erased, so it is looked for in both places. The server must survive
  // because it was started with the other model.
  EXPECT_EQ(s.call("whisper_delete_model", {{"file", "ggml-small.bin"}}), Reply(nullptr));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(s.trash / "ggml-small.bin"));
  EXPECT_TRUE(running());

  // The loaded model: the server stops, then the file goes.
  EXPECT_EQ(s.call("whisper_delete_model", {{"file", "ggml-base.en.bin"}}), Reply(nullptr));
  // The app's record must be clear as soon as the call returns, while the process itself is polled
  // for, since it may take a moment to disappear from the process list.
  EXPECT_FALSE(s.whisper->loaded_model());
  EXPECT_TRUE(s.whisper->sidecar_rows().empty());
  EXPECT_TRUE(eventually([&] { return processes_naming(loaded.string()).empty(); }));
  EXPECT_FALSE(fs::exists(loaded));
  EXPECT_TRUE(fs::exists(s.trash / "ggml-base.en.bin"));

  // A Trash that refuses the file: the failure is the answer, and the server, stopped
  // before the move, stays stopped.
  write_file(loaded, "a");
  // The deletion above stopped the server, so the model is put back and warmed again to have
  // something to stop.
  ASSERT_TRUE(rt::block_on(korvelith_lib::whisper::warm_model(s.app, loaded.string())));
  // The earlier deletions have left a Trash folder here. It has to go first, since a regular file
  // cannot be written where a folder stands.
  fs::remove_all(s.tmp / "data/Trash");
  write_file(s.tmp / "data/Trash", "a file where the Trash must go");
  const std::string refused = error_of(s.call("whisper_delete_model", {{"file", "ggml-base.en.bin"}}));
  EXPECT_TRUE(refused.starts_with("move to Trash: ")) << refused;
  EXPECT_FALSE(s.whisper->loaded_model());
  EXPECT_TRUE(fs::exists(loaded));
}

// Two passes with a fresh install each: first the folder is removed beneath the running sidecar,
// then it is left for the command to move. Both must end with the sidecar stopped and the folder
// gone.
TEST(SttCommands, DeletingGraniteStopsTheSidecarWithOrWithoutItsFolder) {
  speech_app::SpeechApp s;
  auto sidecars = [&] { return processes_naming(s.granite_dir.string()).size(); };
  for (bool keep_folder : {false, true}) {
    s.install_granite();
    ASSERT_TRUE(rt::block_on(korvelith_lib::stt::warm(s.app, {korvelith_lib::stt::SttModel::Granite{}})));
    // Without a sidecar running at this point, the checks after the deletion would pass without
    // proving anything.
    ASSERT_EQ(s.granite->sidecar_rows().size(), 1u);
    if (!keep_folder) fs::remove_all(s.granite_dir);
    EXPECT_EQ(s.call("stt_delete_model", {{"engine", "granite"}}), Reply(nullptr));
    EXPECT_TRUE(s.granite->sidecar_rows().empty());
    EXPECT_FALSE(s.granite->is_loaded());
    EXPECT_TRUE(eventually([&] { return sidecars() == 0; }));
    EXPECT_FALSE(fs::exists(s.granite_dir));
    // This relies on the pass without the folder coming first. In the other order, the folder
    // already moved to the Trash would still be there when none is expected.
    EXPECT_EQ(fs::exists(s.trash / "granite-speech-5.0-2b"), keep_folder);
  }
  // A Trash that refuses the folder: the sidecar is stopped all the same.
  s.install_granite();
  ASSERT_TRUE(rt::block_on(korvelith_lib::stt::warm(s.app, {korvelith_lib::stt::SttModel::Granite{}})));
  // at() throws when there are no rows, so a missing sidecar fails the test instead of reading
  // past the end.
  EXPECT_EQ(korvelith_lib::memory::server_rows(s.app).at(0).second, "Transcription (granite)");
  fs::remove_all(s.tmp / "data/Trash");
  write_file(s.tmp / "data/Trash", "a file where the Trash must go");
  const std::string refused = error_of(s.call("stt_delete_model", {{"engine", "granite"}}));
  EXPECT_TRUE(refused.starts_with("move to Trash: ")) << refused;
  EXPECT_TRUE(s.granite->sidecar_rows().empty());
  // A file inside the folder is checked, so a move that emptied the folder before failing would be
  // noticed.
  EXPECT_TRUE(fs::exists(s.granite_dir / "config.json"));
}

// The whole core from the stand-in folder, one command at a time.
struct Ctl {
  // Declared before models, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  korvelith_testing::TempDir home;
  fs::path models = home / ".config/korvelith/models";

  // Each call runs a new process, so nothing passes from one command to the next except the files
  // under home. args is the JSON text of the command's arguments.
  korvelith_testing::CommandRun invoke(const std::string& command, const std::string& args) {
    return korvelith_testing::run_program(CtlSession::standin_program(), {"invoke", command, args},
                                          CtlSession::home_env(home.path()));
  }
  // Output that does not parse becomes a JSON string holding that output. The caller's comparison
  // then fails with the text in view, and no empty result is dereferenced.
  Json ok(const std::string& command, const std::string& args) {
    auto r = invoke(command, args);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    auto parsed = korvelith_core::json::parse_strict_ordered(r.out);
    return parsed ? *parsed : Json("(not JSON: " + r.out + ")");
  }
  // Expects exit status 1 and returns what was written to stderr, less one trailing newline, so
  // callers can compare the whole message exactly.
  std::string err(const std::string& command, const std::string& args) {
    auto r = invoke(command, args);
    EXPECT_EQ(r.status, 1) << command << ": " << r.out;
    if (r.err.ends_with('\n')) r.err.pop_back();
    return r.err;
  }
};

// The files of the first steps stay for the listing further down: of model.gguf, ggml-tiny.bin and
// ggml-tiny.bin.part, just the second may be listed.
TEST(SpeechModelCommands, ThroughKorvelithctl) {
  Ctl ctl;
  const fs::path repo = ctl.models / "ggerganov/whisper.cpp";
  write_file(repo / "model.gguf", "c");
  EXPECT_EQ(ctl.err("whisper_delete_model", R"({"file":"model.gguf"})"), "not a whisper model: model.gguf");
  EXPECT_TRUE(fs::exists(repo / "model.gguf"));
  write_file(repo / "ggml-tiny.bin", "t");
  write_file(repo / "ggml-tiny.bin.part", "t");
  EXPECT_EQ(ctl.err("whisper_delete_model", R"({"file":"ggml-tiny.bin"})"), "this model is still downloading");
  EXPECT_TRUE(fs::exists(repo / "ggml-tiny.bin"));

  // Listing: only inside the models storage or a granted models folder.
  const fs::path elsewhere = write_file(ctl.home / "elsewhere/ggml-base.bin", "b").parent_path();
  // The folder does hold a properly named model, so the refusal comes from where it lies and not
  // from its being empty.
  const std::string refused = ctl.err("whisper_list_models", Json{{"modelPath", elsewhere.string()}}.dump());
  EXPECT_TRUE(refused.starts_with(elsewhere.string() + ": ")) << refused;
  EXPECT_TRUE(refused.ends_with(". Pick a models folder with Browse in Settings → Connections.")) << refused;
  // Asked twice, before the folder exists and after it is created empty. Both give an empty list,
  // not an error.
  EXPECT_EQ(ctl.ok("whisper_list_models", Json{{"modelPath", (ctl.models / "empty").string()}}.dump()), Json::array());
  fs::create_directories(ctl.models / "empty");
  EXPECT_EQ(ctl.ok("whisper_list_models", Json{{"modelPath", (ctl.models / "empty").string()}}.dump()), Json::array());
  const Json listed = ctl.ok("whisper_list_models", Json{{"modelPath", ctl.models.string()}}.dump());
  // Fatal, because the next lines index the first row. The name in it is relative to the modelPath
  // that was passed.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "ggerganov/whisper.cpp/ggml-tiny.bin");
  EXPECT_EQ(listed[0]["loaded"], false);

  // The Granite commands, and the whisper engine sent to them.
  const std::string dir = (ctl.models / "stt/granite-speech-5.0-2b").string();
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(ctl.ok("stt_model_status", R"({"engine":"granite"})").dump(),
            R"({"engine":"granite","downloaded":false,"dir":")" + dir + R"(","size_bytes":0})");
  EXPECT_EQ(ctl.ok("stt_delete_model", R"({"engine":"granite"})"), Json(nullptr));
  EXPECT_EQ(ctl.err("stt_download_model", R"({"engine":"whisper"})"), "only granite is downloaded through stt_download_model");
  EXPECT_EQ(ctl.err("stt_model_status", R"({"engine":"whisper"})"), "whisper models are listed by whisper_list_models");
  EXPECT_EQ(ctl.err("stt_delete_model", R"({"engine":"whisper"})"), "whisper models are deleted with whisper_delete_model");
  // whisper is a known engine that these commands turn down themselves, while an unknown one
  // already fails as an invalid argument.
  const std::string unknown = ctl.err("stt_delete_model", R"({"engine":"parakeet"})");
  EXPECT_TRUE(unknown.starts_with("invalid args `engine` for command `stt_delete_model`: ")) << unknown;
}

// One session is kept open for all the commands, because the download has to be still running when
// the deletion is asked for.
TEST(SpeechModelCommands, GraniteIsNotDeletedWhileItDownloads) {
  Ctl ctl;
  const fs::path from = ctl.home / "granite-source";
  for (const char* f : speech_app::kGraniteFiles) write_file(from / f, "x");
  // The script holds the download open; if it could finish, the deletion would no longer be
  // refused.
  write_file(from / "prefetch.script", "hang\n");
  auto env = CtlSession::home_env(ctl.home.path());
  env.push_back("KORVELITH_STANDIN_PREFETCH_FROM=" + from.string());
  CtlSession shell(env, {}, CtlSession::standin_program());
  shell.send("stt_download_model", R"({"engine":"granite"})");
  // The reply comes while the download is still under way, so it confirms the start and not the
  // end.
  ASSERT_EQ(shell.reply(), CtlSession::Json({{"ok", nullptr}}));
  // The running download is listed with the hub's.
  EXPECT_TRUE(eventually([&] {
    // Each poll sends one command and reads one reply. An unread reply would be taken for the
    // answer to the next command.
    shell.send("hf_downloads_active");
    const auto rows = shell.reply()["ok"];
    return rows.is_array() && rows.size() == 1 && rows[0]["job_id"] == "stt:granite";
  }));
  shell.send("stt_delete_model", R"({"engine":"granite"})");
  EXPECT_EQ(shell.reply(), CtlSession::Json({{"err", "this model is still downloading"}}));
  EXPECT_TRUE(fs::exists(ctl.models / "stt/granite-speech-5.0-2b"));
  EXPECT_EQ(shell.end(), 0);
}

}  // namespace
