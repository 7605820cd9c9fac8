// The turn loop and the detection loop against the real llama-server on a tiny
// random-weight model: the answers are noise, but the roads from the message to the stored
// transcript and from a queued mail to its verdict are real.

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_testing/command.hpp>
#include "tiny_server.hpp"

#include <fmt/chrono.h>

using namespace run_fixture;
namespace fs = std::filesystem;

TEST(RunLlamaServer, MessageToStoredTranscript) {
  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;

  World w;
  w.host->endpoint = server->endpoint();
  w.open();
  ASSERT_TRUE(w.agent->memory().seed());
  auto out = w.run("Hello there");
  ASSERT_EQ(out.stop.to_json()["kind"], "completed") << out.stop.to_json().dump() << "\n" << server->log();
  EXPECT_FALSE(out.text.empty());
  ASSERT_TRUE(out.usage);
  EXPECT_GT(out.usage->input_tokens, 0u);

  auto types = w.types();
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[0], "run_started");
  EXPECT_EQ(types[1], "message");
  for (size_t i = 2; i + 2 < types.size(); ++i) EXPECT_EQ(types[i], "delta") << i;
  EXPECT_EQ(types[types.size() - 2], "message");
  EXPECT_EQ(types.back(), "run_finished");
  std::string streamed;
  for (const auto& d : w.of_type("delta")) streamed += d["text"].get<std::string>();
  EXPECT_EQ(streamed, out.text);

  // What was stored is what a fresh read of the file gives back.
  auto reread = transcript::Transcript::open(w.transcript->path()).value();
  auto rows = reread.rows_after(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "Hello there");
  EXPECT_EQ(rows[1].role, oai::Role::Assistant);
  EXPECT_EQ(rows[1].content, out.text);
  EXPECT_EQ(rows[1].run_id, out.run_id);
  EXPECT_EQ(rows[1].input_tokens, out.usage->input_tokens);
}

namespace {

// A mirror of ann@example.com's mail ("acc-1") holding one shipping notice of an hour
// ago, within the order detector's look-back by the real clock; none when it cannot be
// written.
std::shared_ptr<mailbox::Mailboxes> order_mirror(const fs::path& root) {
  auto mail = empty_mailboxes(root);
  auto account = mail->account("acc-1", "ann@example.com");
  if (!account) return nullptr;
  const auto date = fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000",
                                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                         std::chrono::hours(1)));
  if (!(*account)->put({"ship-1", "t-ship-1", "Shop <orders@shop.example>", "ann@example.com",
                        "Your order has shipped", date, "", "Your parcel is on its way: 1Z999AA10123456784",
                        {"INBOX", "CATEGORY_UPDATES"}}) ||
      !(*account)->persist_index())
    return nullptr;
  return mail;
}

}  // namespace

// The detection loop against the real llama-server as chat and decision model: each read
// of the candidate is one real decision (the noise is no option letter, so the mail is
// read the long way) and one real extraction, whose noise holds no JSON object, so each
// read is a counted attempt until the third ends the candidate.
TEST(RunLlamaServer, DetectionReadsACandidateForReal) {
  std::string why;
  auto server = agent_probe::TinyServer::start(korvelith_testing::sidecar_dir() / "llama-server", &why);
  ASSERT_TRUE(server) << why;

  World w;
  const auto now = clock::LocalTime::now();
  w.host->endpoint = server->endpoint();
  w.host->decision = server->endpoint();
  w.host->mail = order_mirror(w.dir.path() / "mirror");
  ASSERT_TRUE(w.host->mail);
  auto cfg = no_heartbeat();
  cfg.decision_screen = true;
  w.open(cfg);
  ASSERT_TRUE(w.agent->order_scanner()->scan(*w.host->mail, std::vector<std::string>{"ann@example.com"}, now));
  ASSERT_EQ(w.agent->detection().detect_status().pending, 1u);
  auto sub = w.agent->subscribe();

  korvelith_core::CancelToken stop;
  testing::internal::CaptureStderr();
  korvelith_core::rt::spawn("detection", agent::Detection::run_detect_loop(w.agent, stop));
  std::vector<Json> busy;
  const bool ended = korvelith_testing::eventually([&] {
    while (auto e = sub.try_recv()) {
      auto j = Json::parse(e->to_line());
      if (j["type"] == "detect") busy.push_back(j["busy"]);
    }
    return !busy.empty() && busy.back() == false;
  });
  stop.cancel();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << server->log();
  const auto seen = w.agent->order_scanner()->state().seen.at("ship-1");
  const auto* failed = std::get_if<detect::SeenOutcome::Failed>(&seen.outcome.value);
  ASSERT_TRUE(failed) << korvelith_core::json::dump(detect::to_json(seen));
  EXPECT_EQ(failed->attempts, 3u);
  EXPECT_TRUE(failed->error.starts_with("the reply held no JSON object; reply began: \"")) << failed->error;
  EXPECT_EQ(busy, (std::vector<Json>{true, true, true, true, false}));
  size_t screens = 0;
  for (size_t at = said.find("[assistant] screen: "); at != std::string::npos; at = said.find("[assistant] screen: ", at + 1))
    ++screens;
  EXPECT_EQ(screens, 3u) << said;
  EXPECT_EQ(w.agent->detection().detect_status(), (detect::DetectStatus{0, 0}));
}

// The probe's road over a fixture mirror with the tiny model: the scan, then the loop's
// `detect` events of the burst, then what it left: no card, the candidate's verdict.
TEST(RunLlamaServer, AgentProbeReadsAMirrorWithTheTinyModel) {
  const fs::path probe = korvelith_testing::binary_dir() / "tools" / "agent-probe" / "agent-probe";
  korvelith_testing::TempDir dir;
  ASSERT_TRUE(order_mirror(dir.path() / "mirror"));
  auto ran = korvelith_testing::run_program(
      probe, {"--tiny", "--mirror", (dir.path() / "mirror" / "acc-1").string(), "--account", "ann@example.com",
              "--state", (dir.path() / "state").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<Json> lines;
  for (size_t start = 0; start < ran.out.size();) {
    const size_t end = ran.out.find('\n', start);
    lines.push_back(Json::parse(ran.out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << ran.out;
  EXPECT_EQ(lines.front()["orders"]["queued_now"], 1) << ran.out;
  std::vector<Json> busy;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "detect") << lines[i];
    busy.push_back(lines[i]["busy"]);
  }
  EXPECT_EQ(busy, (std::vector<Json>{true, true, true, true, false})) << ran.out;
  const auto& left = lines.back();
  EXPECT_EQ(left["inbox"], Json::array()) << ran.out;
  EXPECT_EQ(left["orders"]["ship-1"]["outcome"], "failed") << ran.out;
  EXPECT_EQ(left["orders"]["ship-1"]["attempts"], 3) << ran.out;
  EXPECT_EQ(left["detect"], (Json{{"pending", 0}, {"done", 0}})) << ran.out;
}
