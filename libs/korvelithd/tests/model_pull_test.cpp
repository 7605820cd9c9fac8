// Pulls and deletions through the standalone daemon: the stand-in hub serves a generated
// model file slowly enough to pause it, the daemon's models folder lies outside its
// home, and the real llama-server runs the model a deletion must stop first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <korvelith_core/json.hpp>
#include <korvelith_core/process.hpp>
#include <korvelith_testing/testing.hpp>

#include "hub_standin/hub_standin.hpp"
#include "support/daemon_harness.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = korvelith_core::json;
using korvelith_testing::TempDir;
using ::testing::HasSubstr;

constexpr const char* kKey = "K";
// Where the hub serves the file that kPull names: repo "o/n" and file "sub/m.gguf" are fetched as
// /o/n/resolve/main/sub/m.gguf. Change the two constants together, or the daemon asks the hub for
// a path that has no file behind it.
constexpr const char* kFilePath = "/o/n/resolve/main/sub/m.gguf";
const std::string kPull = R"({"repo":"o/n","file":"sub/m.gguf"})";

// Sends one request with the test key and waits for the whole answer. The JSON content type goes
// out with a body and is left off without one, so a test of the 415 answer has to use curl
// directly.
daemon_test::CurlResult call(const daemon_test::Standalone& d, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt) {
  std::vector<std::string> args = {"-X", method};
  if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
  return daemon_test::curl(d.url(path), args, kKey);
}

// A body that is not JSON becomes a null value, so a comparison on it fails as an ordinary
// expectation.
json::Json body_of(const daemon_test::CurlResult& r) { return json::parse(r.body).value_or(json::Json()); }

// Without an error object the result carries the raw body, so a failed comparison shows what the
// daemon really answered.
std::string error_code(const daemon_test::CurlResult& r) {
  auto b = body_of(r);
  return b.is_object() && b.contains("error") ? b["error"].value("code", "") : "(none: " + r.body + ")";
}

// Rows by canonical id, the path below the models folder without its extension ("x/y/local"),
// since that is the id a deletion takes. A bad status or a missing "data" marks the test as failed
// here, where the cause is still visible.
std::map<std::string, json::Json> listing(const daemon_test::Standalone& d) {
  std::map<std::string, json::Json> out;
  auto r = call(d, "GET", "/v1/models");
  auto rows = body_of(r);
  if (r.status != 200 || !rows.contains("data")) ADD_FAILURE() << "listing: " << r.status << " " << r.body;
  for (auto& row : rows["data"]) out[row["korvelith"]["canonical_id"].get<std::string>()] = row;
  return out;
}

// One event stream read by curl as it arrives.
class EventStream {
 public:
  // Takes over curl's stdout at once; from then on the child serves to tell whether the stream has
  // ended, and out_ to read it.
  EventStream(const daemon_test::Standalone& d, const std::string& job) {
    child_.emplace(std::move(*daemon_test::curl_stream(d.url("/v1/models/pull/" + job + "/events"), {}, kKey)));
    out_ = child_->take_stdout();
  }
  // The events received from now until one matches `last` (or the time runs out).
  std::vector<json::Json> until(const std::function<bool(const json::Json&)>& last,
                                std::chrono::seconds limit = std::chrono::seconds(90)) {
    // On a timeout or an early end the events so far are returned without a match, so callers
    // check that the result is not empty and look at its last event.
    std::vector<json::Json> got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Takes whole events out of text_ before reading more. Events behind the matching one stay
      // in text_ and are the first that the next call sees.
      for (auto end = text_.find("\n\n"); end != std::string::npos; end = text_.find("\n\n")) {
        std::string event = text_.substr(0, end);
        text_.erase(0, end + 2);
        EXPECT_TRUE(event.starts_with("data: ")) << event;  // unnamed events, data only
        // Six characters are the length of "data: ", so "data: {\"done\":true}" leaves
        // {"done":true} to parse.
        got.push_back(json::parse(event.substr(6)).value_or(json::Json()));
        if (last(got.back())) return got;
      }
      // Waits a second at most, so that the deadline is looked at again on a silent stream. The
      // end counts only once a read brings nothing: curl may have exited with its last events
      // still in the pipe.
      auto more = daemon_test::read_until(out_.get(), "\n\n", std::chrono::seconds(1));
      if (more.empty() && ended()) break;
      text_ += more;
    }
    return got;
  }
  // Whether the daemon ended the stream (curl exited).
  bool ended() {
    // Two layers: whether the wait itself worked, and whether it found an exit status. A child
    // that is still running has the first without the second.
    auto status = child_->try_wait();
    return status && status->has_value();
  }
  // Keeps reading while it waits, so curl cannot block on a full pipe and miss its exit. What
  // arrives is kept in text_, where unread() shows it.
  bool ends_within(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended()) return true;
      text_ += daemon_test::read_until(out_.get(), "\n\n", std::chrono::seconds(1));
    }
    return ended();
  }
  const std::string& unread() const { return text_; }

 private:
  std::optional<korvelith_core::process::Child> child_;
  korvelith_core::process::Fd out_;
  std::string text_;
};

// Each test gets a fresh home, a models folder in a second temporary folder, and a hub with one
// file. The folder holds x/y/local.gguf from the start, a model that no pull brought, to show that
// deletions leave other models alone. The tests start their daemons themselves, because the
// switches differ.
class ModelPull : public ::testing::Test {
 protected:
  ModelPull() : content(tiny_gguf::tiny_model_writer(7).to_bytes()) {
    hub.write_ca(home / "ca.pem");
    fs::create_directories(models / "x/y");
    tiny_gguf::make_tiny_model(models / "x/y/local.gguf");
    // Slow enough to pause on the way.
    hub_standin::FileRoute file;
    file.path = kFilePath;
    file.content = content;
    // 8 KiB every 40 ms is about 200 KiB a second. A faster file could be complete before the
    // pause request arrives, and then there would be no partial download to resume.
    file.drip_bytes = 8 << 10;
    file.drip_every = std::chrono::milliseconds(40);
    hub_standin::Script script;
    script.files.push_back(std::move(file));
    hub.set_script(std::move(script));
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"KORVELITH_HF_ENDPOINT", hub.base()}, {"KORVELITH_HF_CA_FILE", (home / "ca.pem").string()}};
  }
  // The daemon without the pull switch; tests that need it pass --enable-pull in `more` or set the
  // environment variable. Port 0 lets the system choose a free port.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> out = {"--models-dir", models.string(), "--api-key-file",
                                    daemon_test::key_file(home, kKey), "--port", "0"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  TempDir home;
  TempDir elsewhere;
  // Built from `elsewhere`, so it has to be declared after it: members are initialized in the
  // order of their declaration.
  const fs::path models = elsewhere / "store";
  hub_standin::HubStandin hub;
  std::string content;
};

TEST_F(ModelPull, PullPauseResumeListAndDeleteWithTheModelsFolderOutsideHome) {
  daemon_test::Standalone d(home, args({"--enable-pull"}), env());
  ASSERT_NE(d.port, 0) << d.first_line;
  ASSERT_TRUE(listing(d).contains("x/y/local"));  // the catalog is cached from here on

  auto started = call(d, "POST", "/v1/models/pull", kPull);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string first = body_of(started)["job_id"];
  EXPECT_THAT(first, ::testing::StartsWith("dl-"));
  // The same file already downloading: its job, not a second one.
  EXPECT_EQ(body_of(call(d, "POST", "/models/pull", R"(["o/n","sub/m.gguf"])"))["job_id"], first);
  auto active = body_of(call(d, "GET", "/v1/models/downloads"));
  ASSERT_EQ(active["active"].size(), 1u) << active;
  EXPECT_EQ(active["active"][0]["job_id"], first);
  EXPECT_EQ(active["active"][0]["repo"], "o/n");

  EventStream paused_stream(d, first);
  // Waits for the first bytes, so that the pause leaves something on disk to resume from.
  auto progressed = paused_stream.until([](const json::Json& e) { return e["downloaded_bytes"].get<std::uint64_t>() > 0; });
  ASSERT_FALSE(progressed.empty());
  EXPECT_EQ(progressed.front()["job_id"], first);
  // "pausing" only acknowledges the request. The download has stopped when the stream reports
  // paused, which is what the next step waits for.
  EXPECT_EQ(body_of(call(d, "POST", "/v1/models/pull/" + first + "/pause")),
            json::Json({{"job_id", first}, {"status", "pausing"}}));
  auto stopped = paused_stream.until([](const json::Json& e) { return e["paused"] == true; });
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back()["done"], false);
  // Open and silent after the pause.
  EXPECT_FALSE(paused_stream.ends_within(std::chrono::seconds(2)));
  // ends_within() stored whatever came during its two seconds, so an empty rest means that no
  // further event followed the paused one.
  EXPECT_EQ(paused_stream.unread(), "");

  // The paused pull has moved from "active" to "interrupted", and its job is gone: its id answers
  // job_not_found below. Resuming is therefore a new pull of the same file under a new id.
  auto after_pause = body_of(call(d, "GET", "/v1/models/downloads"));
  EXPECT_EQ(after_pause["active"], json::Json::array());
  ASSERT_EQ(after_pause["interrupted"].size(), 1u) << after_pause;
  const auto kept = after_pause["interrupted"][0];
  EXPECT_EQ(kept["repo"], "o/n");
  EXPECT_EQ(kept["file"], "sub/m.gguf");
  EXPECT_FALSE(kept.contains("total_bytes"));
  // Strictly between nothing and the whole file, which proves that the pause fell in the middle of
  // the download.
  EXPECT_GT(kept["downloaded_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LT(kept["downloaded_bytes"].get<std::uint64_t>(), content.size());
  EXPECT_EQ(error_code(call(d, "GET", "/v1/models/pull/" + first + "/events")), "job_not_found");

  // Forgets the first pull's requests, so that the range looked for below can only come from the
  // resumed one.
  hub.clear_requests();
  auto resumed = call(d, "POST", "/v1/models/pull", kPull);
  const std::string second = body_of(resumed)["job_id"];
  EXPECT_NE(second, first);
  EventStream stream(d, second);
  auto events = stream.until([](const json::Json& e) { return e["done"] == true; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["error"], nullptr) << events.back();
  // The daemon reports the resolved path, so the expected one is made canonical too; the temporary
  // folder may lie behind a symbolic link.
  EXPECT_EQ(events.back()["dest"], fs::canonical(models / "o/n/sub/m.gguf").string());
  EXPECT_TRUE(stream.ends_within(std::chrono::seconds(30)));
  // The resumed pull has to ask for the rest only. With 16384 bytes kept, the hub must have seen
  // the range "bytes=16384-".
  bool by_range = false;
  for (const auto& r : hub.requests())
    by_range = by_range || r.range == "bytes=" + std::to_string(kept["downloaded_bytes"].get<std::uint64_t>()) + "-";
  EXPECT_TRUE(by_range);
  EXPECT_TRUE(korvelith_testing::read_file(models / "o/n/sub/m.gguf") == content);  // every byte, once
  // Nothing may land below the home folder when --models-dir names another place.
  EXPECT_FALSE(fs::exists(home / ".config/korvelith/models/o"));

  // Listed at once, though the catalog was scanned moments ago.
  auto rows = listing(d);
  ASSERT_TRUE(rows.contains("o/n/sub/m"));
  EXPECT_EQ(rows["o/n/sub/m"]["id"], "m");
  EXPECT_EQ(error_code(call(d, "GET", "/v1/models/pull/" + second + "/events")), "job_not_found");
  EXPECT_THAT(body_of(call(d, "GET", "/v1/models/pull/" + second + "/events"))["error"]["message"],
              "no active download '" + second + "' (it may have already finished)");

  // Deleting the only model of its folders removes them up to the models folder, and its
  // stored settings with it: pulled again, it starts from nothing stored.
  ASSERT_EQ(call(d, "PUT", "/v1/models/config", R"({"model":"o/n/sub/m","n_ctx":256})").status, 200);
  // "m" is the short id that the listing shows and other routes accept. Deletion refuses it and
  // wants the full id.
  auto shorter = call(d, "POST", "/v1/models/delete", R"({"model":"m"})");
  EXPECT_EQ(shorter.status, 404);
  EXPECT_THAT(body_of(shorter)["error"]["message"],
              "no model with canonical id 'm' (delete takes the exact korvelith.canonical_id from /v1/models)");
  auto deleted = call(d, "POST", "/v1/models/delete", R"({"model":"o/n/sub/m","other":1})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto answer = body_of(deleted);
  EXPECT_EQ(answer["model"], "o/n/sub/m");
  EXPECT_EQ(answer["status"], "deleted");
  // No request started this model, so there was no server to stop.
  EXPECT_EQ(answer["unloaded"], false);
  ASSERT_EQ(answer["removed"].size(), 1u);
  EXPECT_FALSE(fs::exists(models / "o"));
  EXPECT_TRUE(fs::exists(models / "x/y/local.gguf"));
  EXPECT_FALSE(listing(d).contains("o/n/sub/m"));

  // The same file comes back under the same canonical id, so an n_ctx of 256 that had outlived the
  // deletion would show up in the stored settings.
  auto again = body_of(call(d, "POST", "/v1/models/pull", kPull));
  EventStream last(d, again["job_id"]);
  ASSERT_EQ(last.until([](const json::Json& e) { return e["done"] == true; }).back()["error"], nullptr);
  auto settings = body_of(call(d, "POST", "/v1/models/config", R"({"model":"o/n/sub/m"})"));
  EXPECT_EQ(settings["stored"], json::Json({{"flash_attn", nullptr}, {"n_ctx", nullptr}, {"ngl", nullptr}}));
}

TEST_F(ModelPull, RefusalsDiscardAndTheSwitch) {
  // A daemon without the pull switch, which covers deletion as well.
  daemon_test::Standalone off(home, args(), env());
  ASSERT_NE(off.port, 0) << off.first_line;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string code;
  };
  // The dl-1 rows name a job that does not exist and still get pull_disabled, so the switch is
  // looked at before the job. Deletion has a code of its own.
  for (const auto& c : std::vector<Case>{
           {"POST", "/v1/models/pull", kPull, "pull_disabled"},
           {"GET", "/v1/models/downloads", std::nullopt, "pull_disabled"},
           {"POST", "/v1/models/downloads/discard", kPull, "pull_disabled"},
           {"GET", "/v1/models/pull/dl-1/events", std::nullopt, "pull_disabled"},
           {"POST", "/models/pull/dl-1/pause", std::nullopt, "pull_disabled"},
           {"POST", "/models/pull/dl-1/cancel", std::nullopt, "pull_disabled"},
           {"POST", "/v1/models/delete", R"({"model":"x/y/local"})", "delete_disabled"},
       }) {
    auto r = call(off, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path << " " << r.body;
    EXPECT_EQ(error_code(r), c.code) << c.path;
  }
  EXPECT_TRUE(fs::exists(models / "x/y/local.gguf"));
  // The body's refusals come before the switch, in plain text.
  for (auto [path, body, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"/v1/models/pull", R"({"repo":"o/n")", 400},
           {"/v1/models/pull", R"({"repo":"o/n"})", 422},
           {"/v1/models/pull", R"(["o/n"])", 422},
           {"/v1/models/delete", R"({"model":5})", 422}}) {
    // JSON that breaks off is a 400. JSON that parses but has the wrong shape, such as a missing
    // file, a list of one or a number as the model, is a 422.
    auto r = call(off, "POST", path, body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    EXPECT_THAT(r.headers, HasSubstr("text/plain")) << body;
  }
  // The body is a valid pull. Without a header curl labels it as form data, and that alone earns
  // the 415.
  EXPECT_EQ(daemon_test::curl(off.url("/v1/models/pull"), {"-X", "POST", "--data-binary", kPull}, kKey).status,
            415);

  // The environment variable turns pulling on without the flag. This daemon has its own home but
  // shares the models folder with the first, which is still running.
  auto on_env = env();
  on_env.emplace_back("KORVELITH_ENABLE_PULL", "1");
  TempDir other_home;
  daemon_test::Standalone d(other_home, args(), on_env);
  ASSERT_NE(d.port, 0) << d.first_line;
  // Names with a ".." or an empty segment are refused, even "sub/../m.gguf", which would resolve
  // to a place inside the repo.
  for (const std::string file : {"sub/../m.gguf", "sub//m.gguf", "../m.gguf"}) {
    auto r = call(d, "POST", "/v1/models/pull", R"({"repo":"o/n","file":")" + file + R"("})");
    EXPECT_EQ(r.status, 400) << file;
    EXPECT_EQ(error_code(r), "pull_failed") << file;
    EXPECT_THAT(body_of(r)["error"]["message"].get<std::string>(), ::testing::StartsWith("invalid url: ")) << file;
  }
  // The refused pulls left neither a job nor a partial file.
  EXPECT_EQ(body_of(call(d, "GET", "/v1/models/downloads")),
            json::Json({{"active", json::Json::array()}, {"interrupted", json::Json::array()}}));
  // Cancelling an unknown job gets the same answer as a known one would, not a 404.
  EXPECT_EQ(body_of(call(d, "POST", "/v1/models/pull/dl-999/cancel")),
            json::Json({{"job_id", "dl-999"}, {"status", "cancelling"}}));

  // A partial file that no job of this daemon wrote is reported too, so the list comes from the
  // folder and not from memory. The 4 bytes are the length of "half".
  fs::create_directories(models / "o/n/sub");
  korvelith_testing::write_file(models / "o/n/sub/m.gguf.part", "half");
  EXPECT_EQ(body_of(call(d, "GET", "/v1/models/downloads"))["interrupted"],
            json::Json::array({{{"downloaded_bytes", 4}, {"file", "sub/m.gguf"}, {"repo", "o/n"}}}));
  EXPECT_EQ(body_of(call(d, "POST", "/v1/models/downloads/discard", kPull)), json::Json({{"status", "discarded"}}));
  EXPECT_FALSE(fs::exists(models / "o/n/sub/m.gguf.part"));
  EXPECT_EQ(error_code(call(d, "POST", "/v1/models/downloads/discard", R"({"repo":"o/..","file":"m.gguf"})")),
            "discard_failed");
}

TEST_F(ModelPull, DeletingAModelInUseALinkOutAndOneOfSeveral) {
  fs::create_directories(models / "org/chat");
  fs::create_directories(models / "link");
  tiny_gguf::make_tiny_model(models / "org/chat/tiny.gguf");
  tiny_gguf::make_tiny_model(models / "org/chat/other.gguf", 3);
  tiny_gguf::make_tiny_model(elsewhere / "outside.gguf");
  fs::create_symlink(elsewhere / "outside.gguf", models / "link/out.gguf");
  daemon_test::Standalone d(home, args({"--enable-pull"}), env());
  ASSERT_NE(d.port, 0) << d.first_line;

  // The inside of a JSON object without its braces; each request puts the model in front and
  // closes it.
  const std::string hello = R"("messages":[{"role":"user","content":"hi"}],"max_tokens":2)";
  ASSERT_EQ(call(d, "POST", "/v1/chat/completions", R"({"model":"tiny",)" + hello + "}").status, 200);
  ASSERT_EQ(listing(d)["org/chat/tiny"]["korvelith"]["loaded"], true);
  auto deleted = call(d, "POST", "/models/delete", R"({"model":"org/chat/tiny"})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // "unloaded" is true because the chat above left a server running on this file. The removed path
  // is built from the canonical models folder, which is how the daemon reports it.
  EXPECT_EQ(body_of(deleted), json::Json({{"model", "org/chat/tiny"},
                                          {"removed", {fs::canonical(models).string() + "/org/chat/tiny.gguf"}},
                                          {"status", "deleted"},
                                          {"unloaded", true}}));
  EXPECT_EQ(daemon_test::curl(d.url("/props"), {}, kKey).status, 409);  // its server is gone
  // The folder still holds another model, so it stays and that model remains listed.
  auto rows = listing(d);
  EXPECT_FALSE(rows.contains("org/chat/tiny"));
  EXPECT_TRUE(rows.contains("org/chat/other"));
  EXPECT_TRUE(fs::exists(models / "org/chat/other.gguf"));

  // A link out of the models folder is no model of it: not listed, not loaded, not deleted.
  EXPECT_FALSE(rows.contains("link/out"));
  auto load = call(d, "POST", "/v1/chat/completions", R"({"model":"link/out",)" + hello + "}");
  EXPECT_EQ(load.status, 404) << load.body;
  EXPECT_EQ(error_code(load), "model_not_found");
  auto out = call(d, "POST", "/v1/models/delete", R"({"model":"link/out"})");
  EXPECT_EQ(out.status, 404) << out.body;
  EXPECT_EQ(error_code(out), "model_not_found");
  // The refused deletion touched neither the file behind the link nor the link itself.
  EXPECT_TRUE(fs::exists(elsewhere / "outside.gguf"));
  EXPECT_TRUE(fs::is_symlink(models / "link/out.gguf"));
}

}  // namespace
