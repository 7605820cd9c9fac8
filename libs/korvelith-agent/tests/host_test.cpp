// The host contract's value types and the configuration's interval rule.

#include "korvelith_agent/host.hpp"

#include <gtest/gtest.h>
#include <korvelith_agent_testing/run_fixture.hpp>

#include "korvelith_agent/agent.hpp"
#include "korvelith_agent/config.hpp"

using namespace korvelith_agent;
using korvelith_core::SecretString;

// Each row feeds one text to both config types. The results agree, except that the mail config
// puts its section and key in front of an error.
TEST(Config, TheScanIntervalRule) {
  // "off" in any case, blank text and a plain 0 mean no interval, while 00 is read as a duration
  // and refused as zero. An accepted duration under a minute is raised to 60 seconds: 30s gives
  // 60, but 61s stays 61. With the switch off, even the faulty 5x gives no interval and no error.
  struct Row {
    const char* every;
    bool enabled;
    const char* scan;  // "none", a number of seconds, or the error
    const char* mail;
  } rows[] = {
      {" OFF ", true, "none", "none"},
      {"off", true, "none", "none"},
      {"0", true, "none", "none"},
      {"  ", true, "none", "none"},
      {"00", true, R"(duration "00" is zero)", R"([assistant.mail] every: duration "00" is zero)"},
      {"30s", true, "60", "60"},
      {"61s", true, "61", "61"},
      {"1m", true, "60", "60"},
      {"2h", true, "7200", "7200"},
      {"5x", true, R"(duration "5x": unknown unit 'x' (use s, m, h or d))",
       R"([assistant.mail] every: duration "5x": unknown unit 'x' (use s, m, h or d))"},
      {"5x", false, "none", "none"},
  };
  // Folds the three outcomes into one string, so a row needs a single expected value: the error
  // text, "none" for an empty optional, or the count of seconds, such as 7200 for 2h.
  auto text = [](const std::expected<std::optional<std::chrono::seconds>, std::string>& r) {
    if (!r) return r.error();
    return *r ? std::to_string((*r)->count()) : std::string("none");
  };
  for (const auto& r : rows) {
    config::ScanConfig scan{r.every, r.enabled};
    config::MailConfig mail{r.every, 3000, r.enabled};
    EXPECT_EQ(text(scan.interval()), r.scan) << '"' << r.every << '"' << (r.enabled ? "" : " switched off");
    EXPECT_EQ(text(mail.interval()), r.mail) << '"' << r.every << '"' << (r.enabled ? "" : " switched off");
  }
  // Nothing is set here, so a changed default has to be changed in these lines too.
  config::AssistantConfig defaults;
  EXPECT_EQ(defaults.heartbeat.every, "30m");
  EXPECT_EQ(defaults.mail.limit, 3000u);
  EXPECT_EQ(text(defaults.orders.interval()), "300");
  EXPECT_EQ(defaults.memory.batch_size, 2048u);
  EXPECT_EQ(defaults.max_iterations, 8u);
  EXPECT_EQ(defaults.max_pending_writes, 3u);
  EXPECT_FALSE(defaults.may_request_writes);
  EXPECT_FALSE(defaults.decision_screen);
}

TEST(Host, WorkspaceSnapshotsReadThroughTheRecordDecoder) {
  // An object may list its keys in any order, and unknown ones are dropped. An array gives the
  // fields by position, so the last context of w1 is a folder at /srv/b. Leaving out the contexts,
  // as w3 does, gives an empty list and no error.
  auto read = workspace_scope::parse_snapshots(R"([
    {"id": "w1", "name": "ignored", "contexts": [
      {"kind": "folder", "path": "/home/o/notes"}, {"email": "a@x.org", "kind": "gmail"},
      {"kind": "calendar", "email": "a@x.org"}, {"kind": "mac_calendar", "extra": 1}, ["folder", "/srv/b"]]},
    ["w2", []],
    {"id": "w3"}])");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  using C = workspace_scope::SnapshotContext;
  EXPECT_EQ((*read)[0].contexts,
            (std::vector<C>{{C::Folder{"/home/o/notes"}}, {C::Gmail{"a@x.org"}}, {C::Calendar{"a@x.org"}},
                            {C::MacCalendar{}}, {C::Folder{"/srv/b"}}}));
  EXPECT_EQ((*read)[0].folder_paths(), (std::vector<std::string>{"/home/o/notes", "/srv/b"}));
  EXPECT_EQ((*read)[1].id, "w2");
  EXPECT_TRUE((*read)[2].contexts.empty());

  struct Row {
    const char* json;
    const char* error;
  } rows[] = {
      {R"([{"id": "w", "contexts": [{"path": "/x"}]}])", "missing field `kind`"},
      {R"([{"id": "w", "contexts": [{"kind": "dropbox"}]}])",
       "unknown variant `dropbox`, expected one of `folder`, `gmail`, `calendar`, `mac_calendar`"},
      {R"([{"id": "w", "contexts": [{"kind": "gmail"}]}])", "missing field `email`"},
      {R"([{"contexts": []}])", "missing field `id`"},
  };
  for (const auto& r : rows) {
    auto bad = workspace_scope::parse_snapshots(r.json);
    ASSERT_FALSE(bad.has_value()) << r.json;
    // Only the start is compared, so the decoder may add text after it. A shorter message still
    // fails, because substr then returns fewer characters.
    EXPECT_EQ(bad.error().substr(0, std::string_view(r.error).size()), r.error) << r.json;
  }
}

TEST(Host, ThinkingDialectsSecretSizesAndRunIds) {
  EXPECT_EQ(host::parse_thinking_dialect("reasoning_strength"), host::ThinkingDialect::ReasoningStrength);
  EXPECT_EQ(host::parse_thinking_dialect("none"), host::ThinkingDialect::None);
  // Names match by exact case, and the refusal quotes the text as it was given.
  auto refused = host::parse_thinking_dialect("Reasoning_Strength");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "unknown variant `Reasoning_Strength`, expected one of `none`, `enable_thinking`, `reasoning_effort`, "
            "`reasoning_strength`");

  host::MemorySecretStore secrets;
  // The calls go through a const reference to the interface, so set, get and remove must stay
  // callable on a const store.
  const host::SecretStore& store = secrets;
  // The limit is inclusive: 65536 bytes are stored and 65537 are refused.
  ASSERT_TRUE(store.set("apns-key", SecretString(std::string(65536, 'k'))).has_value());
  auto over = store.set("apns-key", SecretString(std::string(65537, 'x')));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Secure credential storage: credential exceeds the size limit");
  auto kept = store.get("apns-key");
  // The outer layer tells whether the read worked, the inner one whether the key holds a value.
  // After the removal below, the read succeeds with an empty inner layer.
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->size(), 65536u) << "the earlier value stays";
  ASSERT_TRUE(store.remove("apns-key").has_value());
  EXPECT_FALSE(store.get("apns-key")->has_value());

  // The first number is written in hex without padding. The second keeps its low 24 bits as six
  // hex digits: 0xabc becomes 000abc, and 0x12345678 loses its top byte to become 345678.
  EXPECT_EQ(agent::run_id(0, 0xabc), "run-0-000abc");
  EXPECT_EQ(agent::run_id(0x18f2a3b4c5d, 0x12345678), "run-18f2a3b4c5d-345678");
}
