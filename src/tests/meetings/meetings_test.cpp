// The microphone users as the app reads them (given texts, and the real sound server of
// the test's own), and the meeting microphone watch driven through `korvelithctl shell
// --events` as a page would drive it.

#include "korvelith_lib/meetings/meetings.hpp"

#include <gtest/gtest.h>


#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_lib/audio/mic_worker.hpp"
#include "korvelith_lib/core/events.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/pulse.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace meetings = korvelith_lib::meetings;
using korvelith_testing::CtlSession;
using korvelith_testing::eventually;
using korvelith_testing::PulseTestServer;
using korvelith_testing::TempDir;
using Json = nlohmann::json;
using meetings::MicUser;

// The entries arrive out of order on purpose: pid 40 stands before pid 7 for the same bundle id,
// so a parser that kept the input order within a bundle would fail. The unknown key "extra" must
// be ignored rather than refused.
TEST(MicUsersText, ReadsSortsAndRefusesWhole) {
  auto read = meetings::parse_mic_users(R"([
    {"pid": 40, "bundle_id": "us.zoom.Zoom", "name": "Zoom", "is_app": true, "extra": [1]},
    {"pid": 7, "bundle_id": "us.zoom.Zoom", "name": "Zoom", "is_app": true},
    {"pid": 3, "bundle_id": "us.zoom.ZoomHelper", "name": "Helper", "is_app": false},
    {"pid": 9, "bundle_id": "proc:arecord", "name": "arecord", "is_app": false},
    {"pid": 1, "bundle_id": "Zoom", "name": "Upper", "is_app": true}
  ])");
  ASSERT_TRUE(read) << read.error();
  // Byte order: upper case before lower case, a prefix before what extends it, then pids.
  EXPECT_EQ(*read, (std::vector<MicUser>{{1, "Zoom", "Upper", true},
                                         {9, "proc:arecord", "arecord", false},
                                         {7, "us.zoom.Zoom", "Zoom", true},
                                         {40, "us.zoom.Zoom", "Zoom", true},
                                         {3, "us.zoom.ZoomHelper", "Helper", false}}));
  // An empty list is a successful read, not an error; value() throws if the text was refused.
  EXPECT_EQ(meetings::parse_mic_users("[]").value(), std::vector<MicUser>{});

  // One bad entry refuses the whole text. In the first row a valid entry precedes the one without
  // is_app, so a parser that merely skipped bad entries would return one user and fail here. The
  // pid 2147483648 is one more than a signed 32-bit integer can hold, so it must be refused rather
  // than wrapped to a negative pid.
  const struct {
    const char* text;
    const char* fault;
  } refused[] = {
      {R"([{"pid": 1, "bundle_id": "a", "name": "a", "is_app": true}, {"pid": 2, "bundle_id": "b", "name": "b"}])",
       "is_app"},
      {R"([{"pid": 1.5, "bundle_id": "a", "name": "a", "is_app": true}])", "1.5"},
      {R"([{"pid": 2147483648, "bundle_id": "a", "name": "a", "is_app": true}])", "2147483648"},
      {R"([{"pid": 1, "bundle_id": null, "name": "a", "is_app": true}])", "null"},
      {R"({"pid": 1})", "sequence"},
      {R"([{"pid": 1, "bundle_id": "a", "name": "a", "is_app": true}] trailing)", ""},
  };
  for (const auto& r : refused) {
    auto got = meetings::parse_mic_users(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_NE(got.error().find(r.fault), std::string::npos) << got.error();
  }
}

TEST(MicUsersText, TakeReplacesInvalidUtf8) {
  EXPECT_EQ(meetings::ffi::take(std::nullopt), std::nullopt);
  EXPECT_EQ(meetings::ffi::take(std::string("ok \xE2\x82\xAC")), "ok \xE2\x82\xAC");
  // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the string cuts
  // off; each becomes one U+FFFD (EF BF BD). The literals are split because "b" is a hex digit and
  // would otherwise be taken into the escape before it.
  EXPECT_EQ(meetings::ffi::take(std::string("a\xFF" "b\xC3")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

using korvelith_testing::PulseRecorder;

bool lists(const std::vector<MicUser>& users, int pid) {
  return std::any_of(users.begin(), users.end(), [&](const MicUser& u) { return u.pid == pid; });
}

// Locals are destroyed in reverse order, so the server outlives both recorders and the events
// object outlives the worker started with it.
TEST(MicUsers, TheAppsOwnMicrophoneWorkerIsNeverListed) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  korvelith_lib::Events events;
  auto mic = korvelith_lib::audio::MicWorker::spawn();
  ASSERT_TRUE(mic.start(events));
  PulseRecorder other;
  ASSERT_TRUE(other.running());
  // Once the other recorder is seen, ours has long been recording too.
  std::vector<MicUser> users;
  // A failed read just leads to another try. The list that finally shows the other recorder is
  // kept, so the checks below look at that same snapshot and not at a later one.
  ASSERT_TRUE(eventually([&] {
    auto read = meetings::read_mic_users();
    if (read) users = *read;
    return read && lists(users, other.pid());
  }));
  // The other recorder is known to be in the list, so a size of one leaves no room for the app's
  // worker under any pid.
  EXPECT_EQ(users.size(), 1u);
  EXPECT_FALSE(lists(users, getpid()));
  mic.stop();

  // With the sound server gone the read has to fail; an empty list would wrongly say that nobody
  // uses the microphone.
  server.kill();
  auto gone = meetings::read_mic_users();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "could not read the audio process list");
}

// The watch threads of a running korvelithctl, by the name Linux keeps of them.
int watch_threads(pid_t pid) { return korvelith_testing::threads_named(pid, "meeting-mic-wat"); }

bool names_pid(const Json& list, int pid) {
  // at() throws when an entry has no pid, so a malformed payload fails the test instead of
  // counting as "not listed".
  for (const auto& u : list)
    if (u.at("pid") == pid) return true;
  return false;
}

TEST(MeetingMicWatch, EmitsTheFirstListThenOnlyChanges) {
  PulseTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  TempDir home;
  CtlSession ctl(CtlSession::home_env(home.path()));

  ctl.send("meeting_mic_watch", R"({"enabled": true})");
  EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}}));
  // The first list is sent even when it is empty, so a page learns the starting state without
  // waiting for a change.
  EXPECT_EQ(ctl.event("meetings:mic-users"), Json::array());
  // Enabling the watch again succeeds but must not start a second thread beside the first.
  ctl.send("meeting_mic_watch", R"({"enabled": true})");
  EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}}));
  EXPECT_EQ(watch_threads(ctl.pid()), 1);

  PulseRecorder rec;
  ASSERT_TRUE(rec.running());
  Json seen = ctl.event("meetings:mic-users");
  ASSERT_TRUE(names_pid(seen, rec.pid())) << seen;
  EXPECT_EQ(seen.size(), 1u);
  // The raw text is compared because nlohmann::json sorts object keys when it parses, which hides
  // the order they were sent in. The bundle id and name are taken from the parsed event, so this
  // fixes the layout and not their values.
  EXPECT_EQ(ctl.last_text(),
            R"({"event":"meetings:mic-users","payload":[{"pid":)" + std::to_string(rec.pid()) +
                R"(,"bundle_id":")" + seen[0]["bundle_id"].get<std::string>() + R"(","name":")" +
                seen[0]["name"].get<std::string>() + R"(","is_app":)" + (seen[0]["is_app"] ? "true" : "false") + "}]}")
      << "keys in the order pid, bundle_id, name, is_app";

  // Three polls without a change: no event.
  EXPECT_EQ(ctl.event("meetings:mic-users", {}, std::chrono::milliseconds(6500)), nullptr) << ctl.last_text();

  // The last user leaving is a change as well, and is reported as an empty list.
  rec.end();
  EXPECT_EQ(ctl.event("meetings:mic-users"), Json::array());

  ctl.send("meeting_mic_watch", R"({"enabled": false})");
  EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}}));
  // The thread count is polled because the reply to disabling may come before the thread has
  // ended.
  EXPECT_TRUE(eventually([&] { return watch_threads(ctl.pid()) == 0; }));
  ctl.send("meeting_mic_watch", R"({"enabled": false})");
  EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}}));
  EXPECT_EQ(ctl.end(), 0);
}

TEST(MeetingMicWatch, AFailingReadIsLoggedAndEmitsNothing) {
  TempDir home;
  korvelith_testing::StderrToFile err;
  auto env = CtlSession::home_env(home.path());
  // Nothing creates this socket in the fresh home folder, so connecting to the sound server fails.
  env.push_back("PULSE_SERVER=unix:" + (home / "no-server").string());
  CtlSession ctl(env);
  ctl.send("meeting_mic_watch", R"({"enabled": true})");
  EXPECT_EQ(ctl.reply(), Json({{"ok", nullptr}}));
  // Enabling was answered with ok although the reads fail: the watch reports its failure only in
  // the log.
  ASSERT_TRUE(eventually([&] {
    return err.text().find("[meetings] mic users: could not read the audio process list\n") != std::string::npos;
  })) << err.text();
  // Asking for the list directly does give the same failure to the caller.
  ctl.send("meeting_mic_users");
  EXPECT_EQ(ctl.reply(), Json({{"err", "could not read the audio process list"}}));
  EXPECT_EQ(ctl.end(), 0);
  // No line of the session was an event.
  EXPECT_EQ(ctl.next([](const Json& line) { return line.contains("event"); }, std::chrono::milliseconds(100)),
            nullptr);
}

}  // namespace
