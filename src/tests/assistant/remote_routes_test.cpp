// The assistant as the owner's other devices reach it: korvelithctl's shell on a home of
// its own, serving on inside a network namespace of the test's own, the assistant open on
// the real llama-server with push off, and curl and Node's fetch with the key the local
// server shows; and the quit while a device keeps sending.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/netns.hpp"
#include "korvelith_testing/testing.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::CtlSession;
using korvelith_testing::NetNs;
using korvelith_testing::TempDir;
using Json = nlohmann::json;

// The address is shared by `request` and the Node client, but the sending loop in the second test
// spells it out inside its shell script, so a new port has to be changed in both places.
const std::string kBase = "http://127.0.0.1:8192";

// The statuses of one restart of the local server, up to the settled one.
Json settled(CtlSession& s) {
  // Intermediate "starting" statuses are swallowed. A null status, when no event came, also ends
  // the loop, so callers compare a field of the result and fail there instead of spinning here.
  for (;;) {
    auto status = s.event("serve:status");
    if (status.is_null() || status["state"] != "starting") return status;
  }
}

// A status of 0 with a null body means that no reply arrived at all; `text` keeps the raw reply
// for failure messages.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// curl inside the namespace with the key; `type` and `body` when given.
Answer request(const NetNs& ns, const std::string& key, const std::string& method, const std::string& path,
               const std::string& type = "", const std::string& body = "") {
  const auto curl = korvelith_testing::keyed_curl(key, method, kBase + path, type, body);
  auto reply = korvelith_testing::curl_reply(ns.run("curl", curl.args, {}, curl.config));
  Answer a;
  // Only a reply with neither status nor text counts as none.
  if (reply.status == 0 && reply.text.empty()) return a;
  a.status = reply.status;
  a.text = std::move(reply.text);
  // With exceptions off, a reply that is not JSON becomes a discarded value instead of throwing
  // out of the helper.
  a.body = Json::parse(a.text, nullptr, false);
  return a;
}

// Serving turned on, loopback only: the status it settled on.
Json serve_on(CtlSession& s) {
  s.send("serve_configure", Json{{"enabled", true}, {"lan", false}}.dump());
  // The statuses of the restart are read first and the command's reply is then taken off, so that
  // the next `reply()` answers the next command.
  auto on = settled(s);
  (void)s.reply();
  return on;
}

// A namespace, a home and the tiny model in the home's models folder.
class AssistantRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // namespace.
    ASSERT_TRUE(ns.ok()) << ns.error();
    fs::create_directories(model.parent_path());
    tiny_gguf::make_tiny_model(model);
  }
  // The session's environment: `vars`, the assistant's state folder and the home.
  std::vector<std::string> env(std::vector<std::string> vars) const {
    // Setting the state folder explicitly lets a test read the stored files, such as devices.json,
    // straight from disk.
    vars.push_back("KORVELITH_ASSISTANT_STATE_DIR=" + (home / "assistant-state").string());
    for (auto& v : CtlSession::home_env(home.path())) vars.push_back(v);
    return vars;
  }

  NetNs ns;
  // Must stay declared before `model`, whose initializer uses it.
  TempDir home;
  const fs::path model = home / ".config/korvelith/models/org/tiny.gguf";
};

TEST_F(AssistantRemote, DevicesFollowDriveAndRegisterWithTheOpenAssistantAndAreRefusedOnceItCloses) {
  CtlSession s(env({"KORVELITH_SERVE_WATCH_MS=250"}), ns.prefix());

  auto on = serve_on(s);
  ASSERT_EQ(on["state"], "on") << on;
  const std::string key = on["api_key"];

  s.send("assistant_configure",
         Json{{"prefs", {{"model", {{"kind", "llama_cpp"}, {"path", model.string()}}}, {"keep_running", true}}}}.dump());
  ASSERT_TRUE(s.reply().contains("ok"));
  s.send("assistant_open");
  ASSERT_TRUE(s.reply().contains("ok"));
  // Opening the assistant restarts the local server, so the requests below wait for the status
  // that settles this second restart.
  auto hosting = settled(s);
  ASSERT_EQ(hosting["assistant"], true) << hosting;

  // Routes are asked for both with and without the /v1 prefix throughout, as both forms have to
  // answer.
  auto status = request(ns, key, "GET", "/v1/assistant/status");
  EXPECT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body["model"], "tiny") << status.text;
  EXPECT_TRUE(request(ns, key, "GET", "/assistant/sessions").body["sessions"].is_array());

  // The client takes its base and key from the environment and prints one JSON object, whose
  // fields the checks below compare with each other.
  auto followed = ns.run("node", {(korvelith_testing::source_dir() / "tools/assistant-client/follow.mjs").string()},
                         {"KORVELITH_BASE_URL=" + kBase + "/v1", "KORVELITH_KEY=" + key});
  ASSERT_EQ(followed.status, 0) << followed.out << followed.err;
  auto seen = Json::parse(followed.out);
  EXPECT_EQ(seen["ready"], (Json::array({{{"event", "ready"}, {"data", "{}"}}, {{"event", "ready"}, {"data", "{}"}}})));
  // The order of events is not fixed, so flags gather what was seen. The "mine" list has to hold
  // session k's run and the inbox event, which belongs to no session, but nothing of "other"; the
  // "all" list has to hold the other session's run too.
  bool inbox = false, started = false;
  for (const auto& e : seen["mine"]) {
    EXPECT_NE(e["session"], "other") << e;
    if (e["type"] == "inbox") inbox = inbox || e["session"].is_null();
    if (e["type"] == "run_started") started = started || (e["session"] == "k" && e["run_id"] == seen["run"]);
  }
  EXPECT_TRUE(inbox) << seen["mine"];
  EXPECT_TRUE(started) << seen["mine"];
  bool other = false;
  for (const auto& e : seen["all"]) other = other || (e["session"] == "other" && e["run_id"] == seen["other"]);
  EXPECT_TRUE(other) << seen["all"];
  auto transcript = request(ns, key, "GET", "/assistant/sessions/k/messages?after=0&x=1");
  EXPECT_EQ(transcript.status, 200);
  EXPECT_EQ(transcript.body["messages"][0]["content"], "hi") << transcript.text;

  // Devices register while push is off.
  const std::string devices = "/v1/assistant/devices";
  auto registration = [](const std::string& id, const std::string& token) {
    return Json{{"device_id", id}, {"name", "Phone"}, {"apns_token", token}, {"environment", "production"}}.dump();
  };
  // All 31 characters are valid hex digits, so it is the length alone that gets this token
  // refused.
  auto short_token = request(ns, key, "POST", devices, "application/json", registration("phone-1", std::string(31, 'a')));
  EXPECT_EQ(short_token.status, 400);
  EXPECT_EQ(short_token.body["error"]["code"], "bad_device");
  EXPECT_EQ(short_token.body["error"]["message"], "apns_token must be the device token in hex");
  // Sixty-four capital A's are accepted and come back as lower-case a's: tokens are normalized
  // before they are answered.
  auto phone = request(ns, key, "POST", devices, "application/json", registration("phone-1", std::string(64, 'A')));
  ASSERT_EQ(phone.status, 200) << phone.text;
  EXPECT_EQ(phone.body["device"]["apns_token"], std::string(64, 'a'));
  EXPECT_EQ(phone.body["apns_configured"], false);
  EXPECT_EQ(request(ns, key, "POST", devices, "application/json", registration("tablet", std::string(64, 'b'))).status, 200);
  // Registering phone-1 again replaces its entry: the list holds two devices, not three, and
  // phone-1 now comes after tablet, at index 1.
  EXPECT_EQ(request(ns, key, "POST", devices, "application/json", registration("phone-1", std::string(64, 'a'))).status, 200);
  auto listed = request(ns, key, "GET", "/assistant/devices");
  ASSERT_EQ(listed.body["devices"].size(), 2u) << listed.text;
  EXPECT_EQ(listed.body["devices"][1]["device_id"], "phone-1");
  // The id is the one reported before the assistant opened, so it has to survive the restart in
  // between.
  EXPECT_EQ(listed.body["daemon_id"], on["daemon_id"]);
  const fs::path file = home / "assistant-state/devices.json";
  const std::string stored = korvelith_testing::read_file(file);
  EXPECT_NE(stored.find("\"device_id\": \"tablet\""), std::string::npos) << stored;
  auto unknown = request(ns, key, "DELETE", "/assistant/devices/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["code"], "device_not_found");
  // Deleting an unknown device has to leave the file's contents exactly as they were.
  EXPECT_EQ(korvelith_testing::read_file(file), stored);

  // Closed: the daemon restarts without an agent and every route says so, after its inputs.
  s.send("assistant_close");
  ASSERT_TRUE(s.reply().contains("ok"));
  auto left = settled(s);
  ASSERT_EQ(left["assistant"], false) << left;
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/assistant/sessions", ""},
           {"GET", "/v1/assistant/events", ""},
           {"GET", "/v1/assistant/devices", ""},
           {"POST", "/assistant/devices", registration("phone-2", std::string(64, 'c'))},
           {"DELETE", "/assistant/devices/phone-1", ""}}) {
    // The content type goes only with a body; the POST carries a valid registration, so its 404
    // comes from the closed assistant and not from its input.
    auto r = request(ns, key, method, path, body.empty() ? "" : "application/json", body);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["error"]["code"], "assistant_disabled") << path;
  }
  const std::string send = "/v1/assistant/sessions/k/messages";
  // The same route refuses step by step: wrong content type 415, broken JSON 400, missing content
  // 422. Only the well-formed message gets as far as the 404 for the closed assistant.
  EXPECT_EQ(request(ns, key, "POST", send, "text/plain", R"({"content":"hi"})").status, 415);
  EXPECT_EQ(request(ns, key, "POST", send, "application/json", "{").status, 400);
  EXPECT_EQ(request(ns, key, "POST", send, "application/json", "{}").status, 422);
  EXPECT_EQ(request(ns, key, "POST", send, "application/json", R"({"content":"hi"})").status, 404);
  EXPECT_EQ(s.end(), 0);
}

TEST_F(AssistantRemote, QuittingWhileADeviceSendsStopsTheServerBeforeTheAssistantAndStartsNoModelServerAfter) {
  // Every start of a model server is written to the session's own standard error, so the
  // order of the lines there is the order of the events.
  const fs::path err = home / "ctl.err";
  const fs::path llama = home / "bin/llama-server";
  korvelith_testing::write_file(llama, "#!/bin/sh\necho '[test] llama-server spawned' >>'" + err.string() + "'\nexec '" +
                                           (korvelith_testing::sidecar_dir() / "llama-server").string() +
                                           "' \"$@\" -n 8\n");
  fs::permissions(llama, fs::perms::owner_all);
  auto prefix = ns.prefix();
  // For `sh -c`, the first word after the script is `$0`, here the error file, and the session's
  // command that follows becomes `$@`. Both this redirection and the script's echo append, so
  // neither overwrites the other's lines.
  for (const auto& word : {"sh", "-c", "exec \"$@\" 2>>\"$0\""}) prefix.emplace_back(word);
  prefix.push_back(err.string());
  CtlSession s(env({"KORVELITH_LLAMA_SERVER=" + llama.string()}), prefix);

  auto on = serve_on(s);
  ASSERT_EQ(on["state"], "on") << on;
  const std::string key = on["api_key"];
  s.send("assistant_configure",
         Json{{"prefs", {{"model", {{"kind", "llama_cpp"}, {"path", model.string()}}}, {"heartbeat_every", "off"}}}}.dump());
  ASSERT_TRUE(s.reply().contains("ok"));
  s.send("assistant_open");
  ASSERT_TRUE(s.reply().contains("ok"));
  ASSERT_EQ(settled(s)["assistant"], true);

  // The device sends again and again until told to stop.
  const fs::path stop = home / "stop-sending";
  std::vector<std::string> words = ns.prefix();
  // Here `$0` is the stop file and `$1` the key. The five-second limit on each curl lets the loop
  // come back to its check of the stop file even when a request hangs.
  words.insert(words.end(),
               {"sh", "-c",
                "while [ ! -e \"$0\" ]; do curl -s -m 5 -o /dev/null -X POST -H \"Authorization: Bearer $1\" "
                "-H 'Content-Type: application/json' --data-binary '{\"content\":\"hi\"}' "
                "http://127.0.0.1:8192/v1/assistant/sessions/k/messages; done",
                stop.string(), key});
  korvelith_core::process::Command loop(words.front());
  // If an assertion ends the test before the stop file is written, dropping the child kills the
  // loop, which would otherwise run on.
  loop.args({words.begin() + 1, words.end()}).std_in(korvelith_core::process::Stdio::Null).kill_on_drop(true);
  auto device = korvelith_core::process::Child::spawn(loop);
  ASSERT_TRUE(device.has_value());
  // A finished run proves that the model server was started at least once before the quit; the
  // long wait allows for a real model answering.
  ASSERT_FALSE(s.event("assistant:event", [](const Json& e) { return e.value("type", "") == "run_finished"; },
                       std::chrono::seconds(240))
                   .is_null());

  // The session ends while the loop is still sending, and the stop file comes only afterwards, so
  // requests keep arriving during the whole shut-down.
  EXPECT_EQ(s.end(), 0);
  korvelith_testing::write_file(stop, "");
  (void)device->wait();
  const std::string text = korvelith_testing::read_file(err);
  const auto stopped = text.find("[serve] shut-down: the local server has stopped");
  ASSERT_NE(stopped, std::string::npos) << text;
  // If no start was logged, `find` gives npos, the largest value, and this check fails too.
  EXPECT_LT(text.find("[test] llama-server spawned"), stopped) << text;
  // Searching from the stop line onwards finds a model server started by a late request, even
  // though earlier starts are in the same text.
  EXPECT_EQ(text.find("[test] llama-server spawned", stopped), std::string::npos) << text;
}

}  // namespace
