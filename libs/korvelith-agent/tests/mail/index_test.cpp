// The mail index on a real state folder over real mirrors: opening (limits, the switch,
// damaged files), the file's exact bytes, scans (ranking, SENT, downloads, labels,
// withheld entries), the limit, the summary queue, single entries, accounts and clearing.

#include "korvelith_build_paths.h"
#include <gtest/gtest.h>

#include <google_standin/google_standin.hpp>
#include <korvelith_agent/mail/index.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_agent_testing/rename_hold.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_agent_testing/standin_tokens.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace mail = korvelith_agent::mail;
namespace mailbox = korvelith_agent::mailbox;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using korvelith_agent::config::MailConfig;
using korvelith_agent::tools::google::gmail::FullMessage;
using korvelith_testing::eventually;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using run_fixture::LocalZone;
using namespace std::chrono_literals;

namespace {

const fs::path kFixture = fs::path(KORVELITH_SOURCE_DIR) / "libs/korvelith-agent/tests/data/mail/mail-index.json";
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

kclock::LocalTime at_unix(std::int64_t secs, std::chrono::milliseconds ms = 0ms) {
  return kclock::LocalTime::at(kclock::Instant(std::chrono::seconds(secs) + ms));
}
const kclock::LocalTime kNow = at_unix(1'800'000'000);

// Minute `i` of 1 January 2024 (UTC): a larger i is newer.
std::string date_of(int i) { return fmt::format("Mon, 1 Jan 2024 {:02}:{:02}:00 +0000", i / 60, i % 60); }

FullMessage message(std::string id, std::string date, std::vector<std::string> labels = {"INBOX"}) {
  return FullMessage{id, "t-" + id, "Ann <ann@example.com>", "me@example.com", "Subject " + id, std::move(date),
                     "snip &amp; more " + id, "", std::move(labels)};
}

MailConfig config(std::uint64_t limit = 3000, std::string every = "5m", bool enabled = true) {
  MailConfig c;
  c.every = std::move(every);
  c.limit = limit;
  c.enabled = enabled;
  return c;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> aside_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("mail-index.json.unreadable-")) out.push_back(e.path().filename());
  return out;
}

// The name a copy set aside at `t` gets, stamped in UTC.
std::string aside_name(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("mail-index.json.unreadable-{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Makes renameat2 answer RENAME_NOREPLACE with EINVAL, as NFSv3 and many FUSE mounts do.
std::atomic<bool> no_noreplace{false};
struct NoReplaceSupport {
  explicit NoReplaceSupport(bool supported) { no_noreplace = !supported; }
  ~NoReplaceSupport() { no_noreplace = false; }
};

// A state folder, local mirrors filled directly, and the index.
struct World {
  TempDir dir;
  std::shared_ptr<mailbox::Mailboxes> boxes = run_fixture::empty_mailboxes(dir.path() / "mirrors");
  std::shared_ptr<mail::MailIndexer> index;

  explicit World(MailConfig c = config()) { open(c); }
  void open(MailConfig c = config()) {
    index.reset();
    auto opened = mail::MailIndexer::open(dir.path() / "state", c);
    ASSERT_TRUE(opened) << opened.error();
    index = *opened;
  }
  fs::path file() const { return dir.path() / "state" / "mail-index.json"; }
  // An account's mirror holding `messages`; complete unless told otherwise.
  std::shared_ptr<mailbox::Account> mirror(std::string_view id, std::string_view email,
                                           const std::vector<FullMessage>& messages, bool complete = true,
                                           std::optional<std::uint64_t> total = std::nullopt) {
    auto account = boxes->account(id, email);
    EXPECT_TRUE(account) << account.error();
    for (const auto& m : messages) EXPECT_TRUE((*account)->put(m));
    (*account)->update_store([&](mailbox::Store& s) {
      s.state.backfill_complete = complete;
      s.state.backfill_total = total;
    });
    return *account;
  }
  std::size_t scan(std::vector<std::string> accounts = {kAnn}, kclock::LocalTime now = kNow) {
    auto added = index->scan(*boxes, accounts, now);
    EXPECT_TRUE(added) << added.error();
    return added.value_or(0);
  }
  std::set<std::string> ids() const {
    std::set<std::string> out;
    for (const auto& e : index->next_to_summarize(100'000)) out.insert(e.id);
    return out;
  }
};

std::vector<FullMessage> dated(int from, int to, std::string_view prefix = "m") {
  std::vector<FullMessage> out;
  for (int i = from; i < to; ++i) out.push_back(message(fmt::format("{}{:03}", prefix, i), date_of(i)));
  return out;
}

}  // namespace

// The stand-in for the C library's renameat2, for the whole test program; it passes every
// call through unless a test switches RENAME_NOREPLACE off.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  if (no_noreplace && (flags & RENAME_NOREPLACE)) {
    errno = EINVAL;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

// Whether the thread sleeps in the kernel now (waits on a lock, say), as /proc tells it.
bool sleeping(pid_t tid) {
  const auto stat = read_file(fs::path("/proc/self/task") / std::to_string(tid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace

// A rescan asked for while a scan runs (an account shared meanwhile, say) is not answered
// by that scan: the mark it leaves is cleared, so the next scan reads the mirrors again.
TEST(MailIndex, ARescanAskedForDuringAScanGetsAScanOfItsOwn) {
  World w;
  auto account = w.mirror("ann", kAnn, {message("m1", date_of(1))});
  const auto generation = w.boxes->generation();
  // The scan waits for the mirror's store, held here until the request is made.
  std::promise<void> release;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    account->update_store([&](mailbox::Store&) {
      held = true;
      release.get_future().wait();
    });
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  std::atomic<pid_t> scanner{0};
  std::expected<std::size_t, std::string> added = 0;
  std::thread scanning([&] {
    scanner = ::gettid();
    const std::vector<std::string> accounts{kAnn};
    added = w.index->scan(*w.boxes, accounts, kNow);
  });
  // Asleep at three looks in a row, 20 ms apart: waiting for the store, not passing by a
  // lock.
  int asleep = 0;
  const bool waited = eventually([&] {
    asleep = scanner.load() != 0 && sleeping(scanner.load()) ? asleep + 1 : 0;
    return asleep >= 3;
  });
  w.index->clear_scan_mark();
  release.set_value();
  holder.join();
  scanning.join();
  ASSERT_TRUE(waited) << "the scan never waited for the mirror";
  ASSERT_EQ(added, 1u);
  EXPECT_FALSE(w.index->scanned()) << "the request made during the scan asks for one more";
  EXPECT_EQ(w.scan(), 0u);
  EXPECT_EQ(w.index->scanned(), generation);

  // A caller that read the count before gathering its accounts: a request since then is
  // not answered by its scan either.
  const auto seen = w.index->rescan_requests();
  w.index->clear_scan_mark();
  ASSERT_TRUE(w.index->scan(*w.boxes, std::vector<std::string>{kAnn}, kNow, seen));
  EXPECT_FALSE(w.index->scanned());
  EXPECT_EQ(w.scan(), 0u);
  EXPECT_EQ(w.index->scanned(), generation);
}

// A scan holds the index across its save: the status and the queue's length read meanwhile
// from another thread do not wait for it, and count what the scan added.
TEST(MailIndex, TheStatusDoesNotWaitForAScansSave) {
  World w;
  w.mirror("ann", kAnn, dated(0, 3));
  rename_hold::Hold hold("mail-index.json");
  auto scanning = std::async(std::launch::async, [&] { return w.index->scan(*w.boxes, std::vector<std::string>{kAnn}, kNow); });
  const bool held = hold.wait_held();
  if (!held) hold.release();  // the scan still waited on goes on before the test ends
  ASSERT_TRUE(held) << "the scan never reached its save";
  auto reading = std::async(std::launch::async, [&] { return std::pair(w.index->status(), w.index->pending()); });
  const bool answered = reading.wait_for(10s) == std::future_status::ready;
  hold.release();
  ASSERT_TRUE(answered) << "the status waited for the scan's save";
  const auto [status, pending] = reading.get();
  EXPECT_EQ(status.messages, 3u);
  EXPECT_EQ(status.pending, 3u);
  EXPECT_EQ(status.summarized, 0u);
  EXPECT_EQ(pending, 3u);
  auto scanned = scanning.get();
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, 3u);
  // The counts follow a summary and a clear.
  ASSERT_TRUE(w.index->record_summary("m002", "s", kNow));
  EXPECT_EQ(w.index->status().summarized, 1u);
  EXPECT_EQ(w.index->pending(), 2u);
  ASSERT_TRUE(w.index->clear());
  EXPECT_EQ(w.index->status().messages, 0u);
  EXPECT_EQ(w.index->pending(), 0u);
}

TEST(MailIndex, OpeningClampsTheLimitAndFollowsTheSwitch) {
  struct Case {
    MailConfig config;
    std::size_t limit;
    bool enabled;
  } cases[] = {{config(50), 100, true},           {config(50'000), 20'000, true}, {config(3000), 3000, true},
               {config(3000, "off"), 3000, false}, {config(3000, "5m", false), 3000, false}};
  for (const auto& c : cases) {
    World w;
    ASSERT_TRUE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("a", date_of(1)), kNow)));
    w.open(c.config);
    EXPECT_EQ(w.index->limit(), c.limit) << c.config.limit;
    EXPECT_EQ(w.index->status().enabled, c.enabled) << c.config.every;
    EXPECT_EQ(w.index->status().limit, c.limit);
    EXPECT_EQ(w.index->status().messages, c.enabled ? 1u : 0u);
    EXPECT_EQ(fs::exists(w.file()), c.enabled) << "a switched-off index leaves no file behind";
    EXPECT_FALSE(w.index->scanned());
  }
  TempDir dir;
  auto bad = mail::MailIndexer::open(dir.path(), config(3000, "soon"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("[assistant.mail] every: ")) << bad.error();
}

// The file is what later versions and the owner's backups read: its bytes are fixed.
TEST(MailIndex, FileMatchesTheFixtureAndReadsBack) {
  LocalZone zone("Europe/Berlin");
  World w;
  auto& index = *w.index;
  FullMessage odd = message("17a", "not a date", {"INBOX", "Label_7"});
  odd.snippet = "  Caf\xc3\xa9 &lt;menu&gt;\n\tand more ";
  odd.to = "";
  ASSERT_TRUE(index.upsert(mail::MailEntry::from_message(kAnn, odd, at_unix(1'700'000'000, 250ms))));
  ASSERT_TRUE(index.upsert(mail::MailEntry::from_message(kAnn, message("0b", date_of(5)), at_unix(1'700'000'100))));
  ASSERT_TRUE(index.upsert(mail::MailEntry::from_message(kBob, message("0a", date_of(7)), at_unix(1'700'000'200))));
  ASSERT_TRUE(index.record_summary("0b", "Ann asks about \"lunch\" \u2014 reply by Friday.", at_unix(1'720'000'000)));
  ASSERT_TRUE(index.note_attempt("17a"));
  ASSERT_EQ(index.forget_account("BOB@example.com"), 1u);
  EXPECT_EQ(w.scan({}, at_unix(1'720'000'500, 5ms)), 0u);
  EXPECT_EQ(read_file(w.file()), read_file(kFixture));
  EXPECT_EQ(mode_of(w.file()), 0600u);

  auto before = index.get("17a");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at, before->first_seen) << "an undated message is dated when it was first seen";
  EXPECT_EQ(before->snippet, "Caf\xc3\xa9 <menu>\nand more");
  w.open();
  EXPECT_EQ(w.index->get("17a"), before);
  EXPECT_EQ(w.index->get("0b")->summary, "Ann asks about \"lunch\" \u2014 reply by Friday.");
  EXPECT_FALSE(w.index->get("0a")) << "withheld";
  auto reread = mail::read_state(read_file(kFixture));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(mail::state_file(*reread), read_file(kFixture));
}

TEST(MailIndex, ReadingTheFile) {
  const std::string full =
      R"({"account":"a@x","id":"1","thread_id":"t","from":"f","to":"o","subject":"s","date":"d",)"
      R"("at":"2024-01-01T00:00:00Z","labels":["INBOX"],"snippet":"n","summary":"y",)"
      R"("summarized_at":"2024-01-02T00:00:00Z","attempts":2,"first_seen":"2024-01-01T00:00:00Z"})";
  const std::string bare =
      R"({"account":"a@x","id":"1","thread_id":"t","from":"f","subject":"s","date":"d",)"
      R"("at":"2024-01-01T00:00:00Z","first_seen":"2024-01-01T00:00:00Z","extra":1})";
  auto read = mail::read_state(R"({"messages":{"1":)" + bare + "}}");
  ASSERT_TRUE(read) << read.error();
  const auto& e = read->messages.at("1");
  EXPECT_EQ(e.to, "");
  EXPECT_TRUE(e.labels.empty());
  EXPECT_EQ(e.snippet, "");
  EXPECT_FALSE(e.summary);
  EXPECT_FALSE(e.summarized_at);
  EXPECT_EQ(e.attempts, 0u);
  EXPECT_TRUE(read->withheld.empty());
  EXPECT_FALSE(read->last_scan);
  ASSERT_TRUE(mail::read_state(R"({"withheld":{"1":)" + full + R"(},"last_scan":null})"));

  struct Bad {
    std::string text;
    std::string fault;
  } bad[] = {
      {R"({"messages":{"1":{"account":"a@x","id":"1","thread_id":"t","from":"f","subject":"s","date":"d","at":"2024-01-01T00:00:00Z"}}})",
       "missing field `first_seen`"},
      {R"({"messages":{"1":)" + full.substr(0, full.size() - 1) + R"(,"attempts":"2"}}})", "duplicate field"},
      {R"({"messages":[]})", "invalid type"},
      {"{", ""},
  };
  for (const auto& b : bad) {
    auto got = mail::read_state(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_TRUE(got.error().starts_with("read mail index: ")) << got.error();
    EXPECT_NE(got.error().find(b.fault), std::string::npos) << got.error();
  }
}

// A damaged file used to keep the whole assistant from opening until someone mended it.
TEST(MailIndex, AnUnreadableFileIsSetAsideAndTheIndexOpensEmpty) {
  const std::string lacks_first_seen =
      R"({"messages":{"1":{"account":"a@x","id":"1","thread_id":"t","from":"f","subject":"s","date":"d",)"
      R"("at":"2024-01-01T00:00:00Z"}}})";
  for (const std::string& damaged : {std::string(R"({"messages":{"1":{"account":"a"}}})"), lacks_first_seen,
                                     std::string("\xff\xfe"), std::string("")}) {
    World w;
    write_file(w.file(), damaged);
    testing::internal::CaptureStderr();
    w.open();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.index->status().messages, 0u);
    auto aside = aside_files(w.file().parent_path());
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(read_file(w.file().parent_path() / aside[0]), damaged) << "nothing is deleted";
    EXPECT_FALSE(fs::exists(w.file()));
    EXPECT_NE(logged.find(fmt::format("[assistant] mail index: {} could not be read, so it was set aside as {}",
                                      w.file().string(), (w.file().parent_path() / aside[0]).string())),
              std::string::npos)
        << logged;
  }
  // A read error that is not about the contents still fails, with its own text.
  World w;
  fs::remove(w.file());
  fs::create_directories(w.file());
  auto failed = mail::MailIndexer::open(w.dir.path() / "state", config());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(aside_files(w.file().parent_path()).empty());
}

// The name says UTC whatever the machine's zone, and a name already taken is never
// replaced, also on a file system that cannot rename without replacing.
TEST(MailIndex, ASetAsideCopyIsStampedInUtcAndReplacesNothing) {
  LocalZone zone("Asia/Tokyo");
  for (const bool noreplace : {true, false}) {
    NoReplaceSupport support(noreplace);
    World w;
    const fs::path dir = w.file().parent_path();
    // Every name the next seconds could give is taken already, so the copy needs a "-1".
    const auto start = std::chrono::system_clock::now();
    std::set<std::string> taken;
    for (int s = -1; s <= 30; ++s) {
      const std::string name = aside_name(start + std::chrono::seconds(s));
      write_file(dir / name, "an earlier copy");
      taken.insert(name);
    }
    write_file(w.file(), "{");
    w.open();
    const auto end = std::chrono::system_clock::now();
    auto aside = aside_files(dir);
    ASSERT_EQ(aside.size(), taken.size() + 1) << "RENAME_NOREPLACE " << noreplace;
    std::string made;
    for (const auto& name : aside) {
      if (!taken.contains(name)) made = name;
      else EXPECT_EQ(read_file(dir / name), "an earlier copy") << name;
    }
    ASSERT_TRUE(made.ends_with("-1")) << made;
    const std::string stem = made.substr(0, made.size() - 2);
    EXPECT_TRUE(stem >= aside_name(start) && stem <= aside_name(end)) << stem << " is not UTC now";
    EXPECT_EQ(read_file(dir / made), "{");
    EXPECT_FALSE(fs::exists(w.file()));
  }
}

// A switched-off index keeps no copy of the owner's mail, readable or not, and clearing
// ("delete my mail index") deletes the copies set aside earlier with the file.
TEST(MailIndex, ClearingLeavesNoCopyOfTheMailBehind) {
  World w;
  const fs::path dir = w.file().parent_path();
  write_file(w.file(), "{");
  w.open();
  ASSERT_EQ(aside_files(dir).size(), 1u);
  write_file(dir / "mail-index.json.bak", "the owner's own");
  ASSERT_TRUE(w.index->clear());
  EXPECT_TRUE(aside_files(dir).empty());
  EXPECT_EQ(read_file(dir / "mail-index.json.bak"), "the owner's own");

  write_file(w.file(), "{");
  w.open(config(3000, "off"));
  EXPECT_FALSE(fs::exists(w.file()));
  EXPECT_TRUE(aside_files(dir).empty()) << "switched off, the damaged file is deleted, not set aside";

  // A copy that cannot be deleted fails the clear.
  write_file(dir / "mail-index.json.unreadable-20260101T000000Z" / "in-the-way", "x");
  auto cleared = w.index->clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("clear mail index: ")) << cleared.error();
}

// Over a mirror downloaded from the Google stand-in: the newest `limit`, no SENT, undated
// last, and a raised limit fills up at the next scan.
TEST(MailIndex, ScanKeepsTheNewestOfADownloadedMirror) {
  google_standin::Json messages = google_standin::Json::array();
  auto add = [&](std::string id, std::string date, std::vector<std::string> labels) {
    messages.push_back({{"id", id},
                        {"threadId", "t-" + id},
                        {"labelIds", labels},
                        {"snippet", "snip " + id},
                        {"headers", {{"From", "bob@example.com"}, {"Subject", "Subject " + id}, {"Date", date}}},
                        {"text", "body of " + id}});
  };
  for (int i = 0; i < 150; ++i) add(fmt::format("m{:03}", i), date_of(i), {"INBOX"});
  add("sent", date_of(500), {"SENT"});
  add("undated", "someday", {"INBOX"});
  google_standin::GoogleStandin standin(
      google_standin::Json{{"accounts", {{{"email", kAnn}, {"history_id", 100}, {"messages", messages}}}}});
  auto tokens = std::make_shared<korvelith_agent_testing::StandinTokens>(
      standin, std::map<std::string, std::string>{{"ann", kAnn}});
  mailbox::MailboxConfig fast;
  fast.pacing = 1ms;
  World w(config(100));
  w.boxes = mailbox::Mailboxes::with_config(w.dir.path() / "mirrors", standin.gmail_base(),
                                            korvelith_agent::http::client(), tokens, fast);
  ASSERT_TRUE(rt::block_on(w.boxes->sync("ann", kAnn, false, std::nullopt)));
  auto account = w.boxes->by_email(kAnn);
  ASSERT_TRUE(account);
  ASSERT_TRUE(eventually([&] { return w.boxes->view(kAnn)->backfill_complete && !account->is_downloading(); }));
  ASSERT_EQ(w.boxes->view(kAnn)->messages.size(), 152u);

  const auto generation = w.boxes->generation();
  EXPECT_EQ(w.scan({"Ann@Example.com"}), 100u);
  EXPECT_EQ(w.index->scanned(), generation);
  auto ids = w.ids();
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(*ids.begin(), "m050") << "the 50 oldest are left out";
  EXPECT_FALSE(ids.contains("sent"));
  EXPECT_FALSE(ids.contains("undated"));
  auto entry = w.index->get("m149");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->account, kAnn);
  EXPECT_EQ(entry->snippet, "snip m149");
  EXPECT_EQ(w.index->status().downloading, std::nullopt);

  // The same limit again saves nothing and keeps the scan mark.
  const auto revision = w.index->revision();
  ASSERT_TRUE(w.index->set_limit(20));
  EXPECT_EQ(w.index->revision(), revision);
  EXPECT_EQ(w.index->scanned(), generation);

  ASSERT_TRUE(w.index->set_limit(200));
  EXPECT_FALSE(w.index->scanned());
  EXPECT_EQ(w.scan(), 51u);
  auto undated = w.index->get("undated");
  ASSERT_TRUE(undated);
  EXPECT_EQ(undated->at, kNow);
  EXPECT_EQ(undated->first_seen, kNow);
  EXPECT_FALSE(w.index->get("sent"));

  // Lowering the limit trims the oldest by `at` (the undated one is dated now), and the
  // next scan drops what is no longer among the newest.
  w.index->set_stale(false);
  ASSERT_TRUE(w.index->set_limit(100));
  EXPECT_TRUE(w.index->stale());
  EXPECT_EQ(w.index->status().messages, 100u);
  EXPECT_TRUE(w.index->get("undated"));
  EXPECT_FALSE(w.index->get("m050"));
  EXPECT_TRUE(w.index->get("m051"));
  EXPECT_EQ(w.scan(), 1u) << "m050 comes back";
  EXPECT_FALSE(w.index->get("undated"));
  EXPECT_TRUE(w.index->get("m050"));
  EXPECT_EQ(w.index->status().messages, 100u);

  // Switched off and cleared, a scan or a tool's upsert that was already under way writes no
  // mail back to the disk.
  w.index->exchange_enabled(false);
  ASSERT_TRUE(w.index->clear());
  EXPECT_EQ(w.scan(), 0u);
  ASSERT_TRUE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("late", date_of(1)), kNow)));
  EXPECT_FALSE(fs::exists(w.file()));
  EXPECT_EQ(w.index->status().messages, 0u);
}

TEST(MailIndex, ScanFollowsLabelsOnlyAndTiesKeepTheViewOrder) {
  World w(config(100));
  std::vector<FullMessage> messages = dated(0, 99);
  // Three with one date, and the view lists by id: only the first two fit.
  for (const char* id : {"x1", "x2", "x3"}) messages.push_back(message(id, "Sun, 31 Dec 2023 23:00:00 +0000"));
  auto account = w.mirror("ann", kAnn, messages);
  EXPECT_EQ(w.scan(), 100u);
  EXPECT_TRUE(w.index->get("x1"));
  EXPECT_FALSE(w.index->get("x2"));
  EXPECT_FALSE(w.index->get("x3"));

  w.index->set_stale(false);
  EXPECT_EQ(w.scan(), 0u);
  EXPECT_FALSE(w.index->stale()) << "nothing changed";
  ASSERT_TRUE(account->put(message("m010", date_of(10), {"INBOX", "STARRED"})));
  EXPECT_EQ(w.scan(), 0u);
  EXPECT_TRUE(w.index->stale());
  auto entry = w.index->get("m010");
  EXPECT_EQ(entry->labels, (std::vector<std::string>{"INBOX", "STARRED"}));

  // Only labels follow the mirror.
  auto changed = message("m011", date_of(11));
  changed.subject = "Another subject";
  ASSERT_TRUE(account->put(changed));
  EXPECT_EQ(w.scan(), 0u);
  EXPECT_EQ(w.index->get("m011")->subject, "Subject m011");
  // A message relabelled SENT leaves the index.
  ASSERT_TRUE(account->put(message("m012", date_of(12), {"SENT"})));
  EXPECT_EQ(w.scan(), 1u) << "x2 moves up";
  EXPECT_FALSE(w.index->get("m012"));
}

TEST(MailIndex, MailboxesStillDownloadingKeepTheirEntries) {
  World w;
  ASSERT_TRUE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("old", date_of(1)), kNow)));
  w.mirror("ann", kAnn, dated(0, 3), false, 40);
  w.mirror("bob", kBob, dated(0, 5, "b"), false);
  EXPECT_EQ(w.scan({kAnn}), 0u);
  EXPECT_TRUE(w.index->get("old"));
  EXPECT_EQ(w.index->status().downloading, (mail::MailDownload{3, 40, 1}));
  EXPECT_EQ(w.scan({kAnn, kBob, "nobody@example.com"}), 0u);
  auto status = w.index->status();
  EXPECT_EQ(status.downloading, (mail::MailDownload{8, std::nullopt, 2})) << "one total unknown";
  EXPECT_EQ(mail::to_json(status).dump(),
            R"({"enabled":true,"limit":3000,"messages":1,"summarized":0,"pending":1,"unembedded":0,"target":1,)"
            R"("downloading":{"held":8,"total":null,"accounts":2}})");
  // A finished download leaves the map and its mirror is taken in.
  w.boxes->by_email(kAnn)->update_store([](mailbox::Store& s) { s.state.backfill_complete = true; });
  EXPECT_EQ(w.scan({kAnn}), 3u);
  EXPECT_FALSE(w.index->get("old"));
  EXPECT_EQ(w.index->status().downloading, std::nullopt);
  EXPECT_EQ(w.index->status().messages, w.index->status().target);
}

TEST(MailIndex, UnsharingKeepsSummariesAndForgettingDeletesThem) {
  World w;
  w.mirror("ann", kAnn, dated(0, 4));
  w.mirror("bob", kBob, dated(0, 2, "b"));
  EXPECT_EQ(w.scan({kAnn, kBob}), 6u);
  ASSERT_TRUE(w.index->record_summary("m003", "A summary.", kNow));
  w.index->set_stale(false);

  EXPECT_EQ(w.index->forget_account(" ANN@example.com "), 4u);
  EXPECT_FALSE(w.index->stale()) << "withheld entries keep their vectors";
  EXPECT_FALSE(w.index->get("m003"));
  EXPECT_EQ(w.index->status().messages, 2u);
  EXPECT_EQ(w.index->forget_account(kAnn), 0u);

  // Shared again, with one message gone from the mirror meanwhile.
  w.boxes->by_email(kAnn)->drop_message("m000");
  EXPECT_EQ(w.scan({kAnn, kBob}), 2u) << "m001 and m002 still need summaries";
  EXPECT_EQ(w.index->get("m003")->summary, "A summary.");
  EXPECT_TRUE(w.index->stale()) << "the withheld m000 was dropped";
  EXPECT_EQ(w.index->status().messages, 5u);

  ASSERT_EQ(w.index->forget_account(kAnn), 3u);
  EXPECT_EQ(w.index->purge_account(kAnn), 3u);
  EXPECT_EQ(w.index->purge_account(kAnn), 0u);
  EXPECT_EQ(w.scan({kAnn}), 3u);
  EXPECT_EQ(w.index->get("m003")->summary, std::nullopt) << "forgetting deleted the summary";
}

// Each save writes the whole file, and summaries come one message at a time: they are
// saved together, at most once per interval of the summaries' clock, and a flush saves
// what still waits. The file's format is the same either way.
TEST(MailIndex, SummariesAreSavedTogetherAndFlushed) {
  World w;
  w.mirror("ann", kAnn, dated(0, 6));
  EXPECT_EQ(w.scan({kAnn}), 6u);
  const auto on_disk = [&] {
    auto state = mail::read_state(read_file(w.file()));
    EXPECT_TRUE(state) << state.error();
    std::size_t summarized = 0;
    if (state)
      for (const auto& [id, e] : state->messages) summarized += e.summary.has_value();
    return summarized;
  };
  const auto every = mail::MailIndexer::kSummarySaveEvery;
  struct Step {
    const char* id;
    std::chrono::seconds after_scan;
    std::size_t on_disk;
  };
  const Step steps[] = {
      {"m000", 1s, 0},
      {"m001", 2s, 0},
      {"m002", every, 3},  // due: the three go in one save
      {"m003", every + 1s, 3},
  };
  std::uint64_t recorded = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(w.index->record_summary(step.id, "S.", kNow.plus(step.after_scan)));
    EXPECT_EQ(on_disk(), step.on_disk) << step.id;
    EXPECT_EQ(w.index->status().summarized, ++recorded) << "the status counts what memory holds";
  }
  ASSERT_TRUE(w.index->note_attempt("m004"));
  ASSERT_TRUE(w.index->flush());
  EXPECT_EQ(on_disk(), 4u);
  w.open();
  EXPECT_EQ(w.index->get("m004")->attempts, 1u) << "the flush saved the attempt too";
  // Nothing waits: a flush writes nothing.
  fs::remove(w.file());
  ASSERT_TRUE(w.index->flush());
  EXPECT_FALSE(fs::exists(w.file()));
}

TEST(MailIndex, SummaryQueueAndSingleEntries) {
  World w;
  auto entry = [&](std::string id, kclock::LocalTime at) {
    auto e = mail::MailEntry::from_message(kAnn, message(id, ""), at);
    auto put = w.index->upsert(e);
    EXPECT_TRUE(put) << put.error();
  };
  entry("b", at_unix(200));
  entry("a", at_unix(200));
  entry("c", at_unix(100));
  entry("d", at_unix(300));
  std::vector<std::string> order;
  for (const auto& e : w.index->next_to_summarize(3)) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b"}));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.index->note_attempt("d"));
  EXPECT_EQ(w.index->get("d")->attempts, 3u);
  EXPECT_EQ(w.index->next_to_summarize(1)[0].id, "a") << "three failures and it is no longer offered";
  ASSERT_TRUE(w.index->record_summary("a", "S.", kNow));
  auto status = w.index->status();
  EXPECT_EQ(status.messages, 4u);
  EXPECT_EQ(status.summarized, 1u);
  EXPECT_EQ(status.pending, 2u);

  // Unknown ids: recording still saves, removing does not.
  auto revision = w.index->revision();
  ASSERT_TRUE(w.index->record_summary("zz", "S.", kNow));
  ASSERT_TRUE(w.index->note_attempt("zz"));
  EXPECT_EQ(w.index->revision(), revision + 2);
  ASSERT_TRUE(w.index->remove("zz"));
  EXPECT_EQ(w.index->revision(), revision + 2);
  EXPECT_FALSE(w.index->get("zz"));
  w.index->set_stale(false);
  ASSERT_TRUE(w.index->remove("c"));
  EXPECT_TRUE(w.index->stale());

  // upsert: a stored entry wins, a withheld one of the same account (any case) comes back.
  // A stored entry changes nothing, so nothing is saved (with a folder where the file goes,
  // a save would fail).
  auto replaced = mail::MailEntry::from_message(kAnn, message("a", ""), kNow);
  revision = w.index->revision();
  fs::remove(w.file());
  fs::create_directories(w.file() / "in-the-way");
  EXPECT_EQ(w.index->upsert(replaced)->summary, "S.");
  EXPECT_EQ(w.index->revision(), revision);
  fs::remove_all(w.file());
  ASSERT_EQ(w.index->forget_account(kAnn), 3u);
  auto other = mail::MailEntry::from_message(kBob, message("a", ""), kNow);
  EXPECT_EQ(w.index->upsert(other)->account, kBob) << "another account's withheld entry stays withheld";
  ASSERT_TRUE(w.index->remove("a"));
  auto back = mail::MailEntry::from_message("ANN@example.com", message("a", ""), kNow);
  EXPECT_EQ(w.index->upsert(back)->summary, "S.");
}

// Saves and deletions that fail are returned, and the change waits in memory.
TEST(MailIndex, FailuresAreReportedAndClearWithNoFileSucceeds) {
  World w;
  const auto revision = w.index->revision();
  ASSERT_TRUE(w.index->clear());
  EXPECT_FALSE(fs::exists(w.file()));
  EXPECT_EQ(w.index->revision(), revision + 1);

  w.mirror("ann", kAnn, dated(0, 2));
  fs::create_directories(w.file() / "in-the-way");
  auto failed = w.index->scan(*w.boxes, std::vector<std::string>{kAnn}, kNow);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("save mail index: ")) << failed.error();
  EXPECT_FALSE(w.index->scanned()) << "the next tick scans again";
  EXPECT_EQ(w.index->revision(), revision + 2);
  EXPECT_EQ(w.index->status().messages, 2u);
  EXPECT_FALSE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("x", ""), kNow)));
  EXPECT_TRUE(w.index->get("x"));

  auto cleared = w.index->clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("clear mail index: ")) << cleared.error();
  EXPECT_EQ(w.index->status().messages, 0u) << "memory is empty all the same";

  fs::remove_all(w.file());
  fs::remove_all(w.dir.path() / "state");
  write_file(w.dir.path() / "state", "a file where the folder goes");
  EXPECT_FALSE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("y", ""), kNow)));
}

// The status carries the cause of the last failed save (a scan's among them) until a save
// succeeds or a clear leaves nothing behind.
TEST(MailIndex, TheStatusKeepsAFailedSaveUntilASaveOrAClear) {
  World w;
  EXPECT_FALSE(w.index->status().save_error);
  w.mirror("ann", kAnn, dated(0, 2));
  fs::create_directories(w.file() / "in-the-way");
  auto failed = w.index->scan(*w.boxes, std::vector<std::string>{kAnn}, kNow);
  ASSERT_FALSE(failed);
  const auto cause = w.index->status().save_error;
  ASSERT_TRUE(cause) << "a scan whose save fails says so";
  EXPECT_FALSE(cause->empty());
  EXPECT_EQ(failed.error(), "save mail index: " + *cause) << "the status keeps only the cause";
  EXPECT_EQ(mail::to_json(w.index->status())["save_error"], *cause);

  fs::remove_all(w.file());
  ASSERT_TRUE(w.index->clear());
  EXPECT_FALSE(w.index->status().save_error) << "nothing is held, so nothing is behind";
  EXPECT_FALSE(mail::to_json(w.index->status()).contains("save_error"));

  fs::create_directories(w.file() / "in-the-way");
  ASSERT_FALSE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("x", date_of(1)), kNow)));
  ASSERT_TRUE(w.index->status().save_error);
  fs::remove_all(w.file());
  ASSERT_TRUE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("y", date_of(2)), kNow)));
  EXPECT_FALSE(w.index->status().save_error);
}

// The count of save changes rises when a save fails, fails with another cause, or mends
// a failure; a save that fails the way the last one did, or succeeds after a success,
// leaves it.
TEST(MailIndex, SaveChangesRiseOnlyWhenTheSaveErrorChanges) {
  World w;
  const auto at_start = w.index->save_changes();
  const auto put = [&](std::string id) {
    return w.index->upsert(mail::MailEntry::from_message(kAnn, message(std::move(id), date_of(1)), kNow)).has_value();
  };
  ASSERT_TRUE(put("a"));
  EXPECT_EQ(w.index->save_changes(), at_start);
  fs::remove(w.file());
  fs::create_directories(w.file() / "in-the-way");
  ASSERT_FALSE(put("b"));
  EXPECT_EQ(w.index->save_changes(), at_start + 1);
  ASSERT_FALSE(put("c"));
  EXPECT_EQ(w.index->save_changes(), at_start + 1) << "the same cause again";
  fs::remove_all(w.dir.path() / "state");
  write_file(w.dir.path() / "state", "a file where the folder goes");
  ASSERT_FALSE(put("d"));
  EXPECT_EQ(w.index->save_changes(), at_start + 2) << "another cause";
  fs::remove(w.dir.path() / "state");
  ASSERT_TRUE(put("e"));
  EXPECT_EQ(w.index->save_changes(), at_start + 3);
  EXPECT_FALSE(w.index->status().save_error);
}

// A batch is saved once: a save that fails is tried once for all its entries, which memory
// holds all the same, and its cause stays in the status until a later save succeeds.
TEST(MailIndex, ABatchIsSavedOnceWhetherTheSaveFailsOrNot) {
  World w;
  ASSERT_TRUE(w.index->upsert(mail::MailEntry::from_message(kAnn, message("kept", date_of(9)), kNow)));
  ASSERT_TRUE(w.index->record_summary("kept", "S.", kNow));
  std::vector<mail::MailEntry> batch;
  for (const char* id : {"b0", "kept", "b1", "b0"})
    batch.push_back(mail::MailEntry::from_message(kAnn, message(id, date_of(1)), kNow));
  fs::remove(w.file());
  fs::create_directories(w.file() / "in-the-way");
  auto revision = w.index->revision();
  bool inserted = false;
  auto failed = w.index->upsert_all(batch, &inserted);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(inserted) << "b0 and b1 entered memory though the save failed";
  EXPECT_TRUE(failed.error().starts_with("save mail index: ")) << failed.error();
  EXPECT_EQ(w.index->revision(), revision + 1) << "one save for the batch";
  const auto cause = w.index->status().save_error;
  ASSERT_TRUE(cause);
  EXPECT_EQ(failed.error(), "save mail index: " + *cause);
  EXPECT_EQ(w.index->status().messages, 3u) << "held in memory all the same";

  revision = w.index->revision();
  ASSERT_FALSE(w.index->upsert_all(batch, &inserted)) << "the file is still behind, and still in the way";
  EXPECT_FALSE(inserted) << "held already";
  EXPECT_EQ(w.index->revision(), revision + 1);
  EXPECT_EQ(w.index->status().save_error, cause);

  fs::remove_all(w.file());
  revision = w.index->revision();
  inserted = true;
  auto stored = w.index->upsert_all(batch, &inserted);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(inserted) << "a save that mends the file inserts nothing";
  EXPECT_EQ(w.index->revision(), revision + 1);
  EXPECT_FALSE(w.index->status().save_error) << "the save that succeeded clears the failure";
  std::vector<std::string> ids;
  for (const auto& e : *stored) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b0", "kept", "b1", "b0"})) << "in the order given";
  EXPECT_EQ((*stored)[1].summary, "S.") << "a stored entry wins";
  auto saved = mail::read_state(read_file(w.file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->messages.size(), 3u);

  // Saved: a batch of stored ids writes nothing.
  revision = w.index->revision();
  ASSERT_TRUE(w.index->upsert_all(batch));
  EXPECT_EQ(w.index->revision(), revision);
}

// After a failed save the file is behind memory: storing an id memory already holds saves
// again instead of answering as if the entry were kept.
TEST(MailIndex, AnUpsertAfterAFailedSaveSavesAgain) {
  World w;
  fs::create_directories(w.file() / "in-the-way");
  const auto entry = mail::MailEntry::from_message(kAnn, message("x", date_of(1)), kNow);
  ASSERT_FALSE(w.index->upsert(entry));
  ASSERT_TRUE(w.index->get("x"));
  ASSERT_FALSE(w.index->upsert(entry)) << "the file is still in the way";

  fs::remove_all(w.file());
  auto again = w.index->upsert(entry);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(fs::exists(w.file()));
  auto saved = mail::read_state(read_file(w.file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->messages.contains("x"));

  // Saved now: the next upsert of a stored id writes nothing.
  fs::remove(w.file());
  ASSERT_TRUE(w.index->upsert(entry));
  EXPECT_FALSE(fs::exists(w.file()));
}
