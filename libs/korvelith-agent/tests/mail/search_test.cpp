// Listing and searching the mail index on a real state folder: the filter, recency,
// keyword ranking and its cached index, the vector sources, and the hybrid search through
// the embeddings stand-in and the real llama-server.

#include <gtest/gtest.h>

#include <embed_standin/embed_standin.hpp>
#include <korvelith_agent/mail/index.hpp>
#include <korvelith_agent/mail/mailbox.hpp>
#include <korvelith_agent_testing/run_fixture.hpp>
#include <korvelith_agent_testing/local_zone.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/llama_server.hpp>
#include <korvelith_testing/testing.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace mail = korvelith_agent::mail;
namespace embed = korvelith_agent::embed;
namespace kclock = korvelith_agent::clock;
namespace rt = korvelith_core::rt;
using korvelith_testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Checks what the mail index returns and what it leaves in its vector store, on a temporary folder
// and with the time pinned at kNow. The index tests fill an Index fixture with hand-built entries,
// run listings or searches on it and compare what comes back. A search blocks its caller until it
// is done, so a test that must change the index in mid-search passes a HookedEmbedder, whose hook
// runs inside the first embedding request. The last test stalls a scan from that hook and then
// probes whether the runtime's threads still take work.
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// Builds a time from whole seconds since 1970, which keeps the expected stamps below easy to work
// out by hand.
kclock::LocalTime at_unix(std::int64_t secs) { return kclock::LocalTime::at(kclock::Instant(std::chrono::seconds(secs))); }
const kclock::LocalTime kNow = at_unix(1'800'000'000);
// The hours widen to 64 bits before the multiplication. hours_ago(2) is 1'800'000'000 - 7'200 =
// 1'799'992'800.
kclock::LocalTime hours_ago(int h) { return at_unix(1'800'000'000 - std::int64_t{h} * 3600); }

// Only account, id and time have to be given. The other defaults are the same for each entry, so a
// test spells out just the fields it is about.
mail::MailEntry entry(std::string account, std::string id, kclock::LocalTime at, std::string subject = "hello",
                      std::string snippet = "", std::string from = "Someone <someone@example.com>") {
  mail::MailEntry e;
  e.account = std::move(account);
  e.id = std::move(id);
  // Reads e.id, not the parameter, which was moved from on the line before.
  e.thread_id = "t-" + e.id;
  e.from = std::move(from);
  e.subject = std::move(subject);
  e.date = "raw";
  e.at = at;
  e.snippet = std::move(snippet);
  // Fixed and well before kNow, so it can't be mistaken for `at`. The sources test expects it back
  // in milliseconds as the stamp of an entry without a summary.
  e.first_seen = at_unix(1'700'000'000);
  return e;
}

// Keeps the order of the entries, so comparing with a list checks the ranking as well as the
// membership.
std::vector<std::string> ids(const std::vector<mail::MailEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

std::vector<std::string> ids(const mail::MailSearch& search) {
  std::vector<std::string> out;
  for (const auto& h : search.hits) out.push_back(h.entry.id);
  return out;
}

// A fresh indexer on its own folder. `dir` is declared before `index`, so this handle on the
// indexer is let go before the folder object is destroyed.
struct Index {
  TempDir dir;
  std::shared_ptr<mail::MailIndexer> index;
  Index() {
    korvelith_agent::config::MailConfig config;
    config.every = "5m";
    auto opened = mail::MailIndexer::open(dir.path(), config);
    // EXPECT, because ASSERT expands to a return statement, which a constructor can't hold.
    EXPECT_TRUE(opened) << opened.error();
    index = std::move(*opened);
  }
  // A failed upsert is reported, but ASSERT leaves only this helper; the test that called it goes
  // on.
  void add(mail::MailEntry e) { ASSERT_TRUE(index->upsert(std::move(e))); }
  mail::MailSearch search(std::string query, mail::MailFilter filter = {}, std::size_t limit = 10,
                          std::shared_ptr<const embed::Embedder> embedder = nullptr) {
    // Passes kNow as the current time, so `days` windows don't move with the real clock. Without
    // an embedder the search has only the keyword side.
    return rt::block_on(index->search(std::move(query), std::move(filter), kNow, limit, std::move(embedder)));
  }
};

// Embeds as the stand-in does, running `hook` once from inside the first request: the
// moment a search's refresh waits on the embeddings server.
class HookedEmbedder : public embed::Embedder {
 public:
  explicit HookedEmbedder(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::string id() const override { return "hooked"; }
  embed::Modalities modalities() const override { return {}; }
  rt::Task<embed::Vectors> embed(std::vector<std::string> texts) const override {
    // The exchange empties hook_ before the hook runs, so later requests skip it. A hook of
    // nullptr tests false here and leaves a plain embedder.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    std::vector<embed::Vector> out;
    for (const auto& t : texts) out.push_back(embed_standin::unit(embed_standin::text_vector(t)));
    co_return out;
  }
  rt::Task<embed::Vectors> embed_parts(std::vector<embed::Item>) const override {
    co_return std::unexpected(std::string("no media"));
  }

 private:
  // Mutable because embed() is const and still has to use the hook up.
  mutable std::function<void()> hook_;
};

std::shared_ptr<const embed::Embedder> embedder_for(const std::string& base, std::string model = "standin") {
  korvelith_agent::host::LlmEndpoint e;
  e.base_url = base;
  e.model = std::move(model);
  return std::make_shared<embed::OpenAiEmbedder>(e);
}

// Whether all of the runtime's threads take a job at once within `within`: false when one
// of them is kept by something else.
bool every_runtime_thread_answers(std::chrono::milliseconds within) {
  const std::size_t n = rt::thread_count();
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The counters are shared and not locals by reference, since a job queued behind a kept thread
  // can run after this function has returned.
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  auto left = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < n; ++i)
    boost::asio::post(rt::io(), [arrived, left, n, deadline] {
      arrived->fetch_add(1);
      while (arrived->load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      left->fetch_add(1);
    });
  while (arrived->load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Taken before the wait below, so a job that arrives after this point can't turn a false into a
  // true.
  const bool all = arrived->load() >= n;
  // The jobs that ran let go of their threads; one still queued behind a kept thread runs
  // later and finds the deadline passed.
  while (left->load() < arrived->load() && std::chrono::steady_clock::now() < deadline + 100ms)
    std::this_thread::sleep_for(1ms);
  return all;
}

}  // namespace

TEST(MailFilter, KeepsOnlyWhatEveryPresentPartAllows) {
  const auto sent = entry("Ann@Example.com", "m", hours_ago(23));
  // `at` replaces the time of the common entry; its account keeps the mixed case that the account
  // cases compare against.
  struct Case {
    const char* name;
    mail::MailFilter filter;
    kclock::LocalTime at;
    bool kept;
  };
  // An absent accounts list allows everything, an empty one nothing. `after` includes its own
  // instant, `before` doesn't, and a `days` window leaves out its far end: with days 1, 23 hours
  // is kept and exactly 24 is not. 100'000 days are 8'640'000'000 seconds, so that window starts
  // at -6'840'000'000, later than the mail from 1700. That mail is 10'320'336'000 seconds older
  // than kNow, more than the roughly 9'223'372'036 that signed 64-bit nanoseconds can hold.
  const Case cases[] = {
      {"no parts", {}, hours_ago(23), true},
      {"account, case ignored", {.account = "ANN@example.COM"}, hours_ago(23), true},
      {"other account", {.account = kBob}, hours_ago(23), false},
      {"empty accounts list", {.accounts = std::vector<std::string>{}}, hours_ago(23), false},
      {"accounts list holding it", {.accounts = std::vector<std::string>{kBob, "ann@EXAMPLE.com"}}, hours_ago(23), true},
      {"days 1, 23 hours ago", {.days = 1}, hours_ago(23), true},
      {"days 1, 25 hours ago", {.days = 1}, hours_ago(25), false},
      {"days 1, exactly a day ago", {.days = 1}, hours_ago(24), false},
      {"after, the same instant", {.after = hours_ago(23)}, hours_ago(23), true},
      {"after, a second later", {.after = at_unix(1'800'000'000 - 23 * 3600 + 1)}, hours_ago(23), false},
      {"before, the same instant", {.before = hours_ago(23)}, hours_ago(23), false},
      {"before, later", {.before = hours_ago(22)}, hours_ago(23), true},
      {"account right, days wrong", {.account = kAnn, .days = 1}, hours_ago(30), false},
      // The largest window reaches past the clock's nanoseconds.
      {"days UINT32_MAX, a year ago", {.days = UINT32_MAX}, at_unix(1'800'000'000 - 365 * 86'400), true},
      {"days UINT32_MAX, in 1700", {.days = UINT32_MAX}, at_unix(-8'520'336'000), true},
      {"days 100000, in 1700", {.days = 100'000}, at_unix(-8'520'336'000), false},
  };
  for (const auto& c : cases) {
    auto e = sent;
    e.at = c.at;
    EXPECT_EQ(c.filter.keeps(e, kNow), c.kept) << c.name;
  }
}

TEST(MailIndexSearch, RecentIsNewestFirstWithTiesByIdFilteredAndLimited) {
  Index w;
  w.add(entry(kAnn, "b", hours_ago(2)));
  // Same instant as "b" but added after it, so "a" coming first below can't be the order of
  // insertion.
  w.add(entry(kAnn, "a", hours_ago(2)));
  w.add(entry(kAnn, "c", hours_ago(1)));
  w.add(entry(kBob, "d", hours_ago(0)));
  w.add(entry(kAnn, "e", hours_ago(30)));
  EXPECT_EQ(ids(w.index->recent({}, 10, kNow)), (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  // The account drops "d" and the one-day window drops "e", which is 30 hours old.
  EXPECT_EQ(ids(w.index->recent({.account = kAnn, .days = 1}, 10, kNow)), (std::vector<std::string>{"c", "a", "b"}));
  // The limit cuts the sorted list, so the newest two remain and not the first two added.
  EXPECT_EQ(ids(w.index->recent({}, 2, kNow)), (std::vector<std::string>{"d", "c"}));
  EXPECT_TRUE(w.index->recent({.accounts = std::vector<std::string>{}}, 10, kNow).empty());
}

TEST(MailIndexSearch, KeywordsWeighTheSubjectTwiceAndReadTheSummaryInPlaceOfTheSnippet) {
  Index w;
  // The same word once in the subject, once in the sender, once in the snippet.
  w.add(entry(kAnn, "in-snippet", hours_ago(1), "other", "ferry times"));
  w.add(entry(kAnn, "in-subject", hours_ago(3), "ferry", "other"));
  w.add(entry(kAnn, "in-from", hours_ago(2), "other", "other", "Ferry Line <x@example.com>"));
  // "ferry" stands only in the snippet and the summary lacks it, so finding this entry by that
  // word would mean the snippet was still read.
  auto summarized = entry(kAnn, "summarized", hours_ago(4), "other", "ferry in the snippet only");
  summarized.summary = "a note about lanterns";
  summarized.summarized_at = hours_ago(4);
  w.add(summarized);
  w.add(entry(kBob, "bob-subject", hours_ago(0), "ferry", "other"));

  const auto all = w.index->keyword_search("ferry", {}, kNow, 50);
  // Four of the five entries; the summarized one is missing. The size is asserted because the next
  // check reads the first two elements.
  ASSERT_EQ(all.size(), 4u);
  // The subject matches outrank the others, whatever their age.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 2), (std::set<std::string>{"in-subject", "bob-subject"}));
  EXPECT_EQ(std::find(all.begin(), all.end(), "summarized"), all.end());
  EXPECT_EQ(w.index->keyword_search("lanterns", {}, kNow, 50), (std::vector<std::string>{"summarized"}));
  EXPECT_EQ(w.index->keyword_search("ferry", {.account = kBob}, kNow, 50), (std::vector<std::string>{"bob-subject"}));
  EXPECT_EQ(w.index->keyword_search("ferry", {}, kNow, 1).size(), 1u);
  EXPECT_TRUE(w.index->keyword_search("nothing-like-it", {}, kNow, 50).empty());
}

TEST(MailIndexSearch, TheKeywordIndexIsRebuiltOnlyAfterASave) {
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "harbour"));
  // Held through the test, so a rebuilt index can't land at the same address and the pointer
  // comparisons below do tell a rebuild from a reuse.
  const auto first = w.index->keyword_index();
  EXPECT_EQ(w.index->keyword_search("harbour", {}, kNow, 50), (std::vector<std::string>{"a"}));
  EXPECT_EQ(w.index->keyword_index(), first);
  // Reading changes nothing.
  (void)w.index->recent({}, 10, kNow);
  (void)w.index->sources();
  EXPECT_EQ(w.index->keyword_index(), first);
  w.add(entry(kAnn, "b", hours_ago(2), "harbour"));
  const auto second = w.index->keyword_index();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->size(), 1u);  // a search holding the old index keeps it whole
  EXPECT_EQ(w.index->keyword_search("harbour", {}, kNow, 50), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(w.index->remove("a"));
  // A removal counts as a change too: a kept index would still answer with "a".
  EXPECT_EQ(w.index->keyword_search("harbour", {}, kNow, 50), (std::vector<std::string>{"b"}));
}

TEST(MailIndexSearch, SourcesNameEveryEntryWithItsDigestAndStamp) {
  Index w;
  auto plain = entry(kAnn, "m1", hours_ago(1), "Lunch", "see you at noon", "Bob <bob@example.com>");
  auto summarized = entry(kBob, "m2", hours_ago(2), "Invoice", "snippet", "Shop <s@example.com>");
  summarized.summary = "The shop billed 12 euros.";
  summarized.summarized_at = at_unix(1'750'000'000);
  w.add(plain);
  w.add(summarized);
  ASSERT_TRUE(w.index->forget_account(kBob));  // withheld entries keep their vectors
  auto got = w.index->sources();
  ASSERT_EQ(got.size(), 2u);
  // The name is built from account and id, so equal ids in two accounts stay apart.
  EXPECT_EQ(got[0].name, "mail/ann@example.com/m1");
  ASSERT_EQ(got[0].chunks.size(), 1u);
  EXPECT_EQ(got[0].chunks[0].text, "From: Bob <bob@example.com>\nSubject: Lunch\nsee you at noon");
  // first_seen in milliseconds and the length of the text: 28 for the From line, 15 for the
  // Subject line, both with their newline, and 15 for the snippet make 58.
  EXPECT_EQ(got[0].stamp, (korvelith_agent::memory_index::Stamp{1'700'000'000'000, got[0].chunks[0].text.size()}));
  EXPECT_EQ(got[1].name, "mail/bob@example.com/m2");
  EXPECT_EQ(got[1].chunks[0].text, "From: Shop <s@example.com>\nSubject: Invoice\nThe shop billed 12 euros.");
  // With a summary the stamp's time is summarized_at and no longer first_seen, so summarizing an
  // entry changes its stamp.
  EXPECT_EQ(got[1].stamp.mtime_ms, 1'750'000'000'000u);
}

TEST(MailIndexSearch, WithoutAWorkingEmbedderTheKeywordHitsComeBack) {
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets"));
  w.add(entry(kAnn, "b", hours_ago(2), "garden"));
  embed_standin::EmbedStandin failing(embed_standin::Script{.status = 500});
  struct Case {
    const char* name;
    std::shared_ptr<const embed::Embedder> embedder;
    bool noted;
  };
  // Having no embedder is a normal way to search and leaves no note; an embedder that fails is
  // explained in one.
  const Case cases[] = {{"no embedder", nullptr, false}, {"failing embedder", embedder_for(failing.base()), true}};
  for (const auto& c : cases) {
    auto got = w.search("ferry", {}, 10, c.embedder);
    EXPECT_EQ(ids(got), (std::vector<std::string>{"a"})) << c.name;
    EXPECT_FALSE(got.semantic) << c.name;
    EXPECT_EQ(got.unembedded, 0u) << c.name;
    // Asserted, since the next line reads the note.
    ASSERT_EQ(got.note.has_value(), c.noted) << c.name;
    if (c.noted) EXPECT_TRUE(got.note->starts_with("semantic search unavailable: ")) << *got.note;
    ASSERT_FALSE(got.hits.empty());
    // The top hit of a single list scores 1/61. The hybrid test below expects 2/61 for an entry
    // that tops both lists.
    EXPECT_FLOAT_EQ(got.hits[0].score, 1.0f / 61.0f) << c.name;
  }
  // Adding mail and searching without vectors don't mark the index stale.
  EXPECT_TRUE(w.index->stale() == false);
}

TEST(MailIndexSearch, AFailingQueryEmbeddingKeepsTheRefreshCount) {
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets"));
  // The entries embed; the query alone holds the marker that the stand-in refuses.
  embed_standin::EmbedStandin standin(embed_standin::Script{.refuse_marker = "refuseme"});
  auto got = w.search("ferry refuseme", {}, 10, embedder_for(standin.base()));
  // "refuseme" is in no entry, yet "ferry" alone is enough for a keyword hit.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(got.semantic);
  ASSERT_TRUE(got.note.has_value());
  EXPECT_TRUE(got.note->starts_with("semantic search unavailable: ")) << *got.note;
  // Only the query was refused: the entry's own vector was stored and stays, so a later search
  // needn't embed it again.
  EXPECT_EQ(w.index->vectors().stats(), 1u);
}

TEST(MailIndexSearch, HybridSearchFusesBothSidesAndEmbeds64ACall) {
  Index w;
  embed_standin::EmbedStandin standin;
  auto e = embedder_for(standin.base());
  // Even numbers go to Ann and odd ones to Bob, each an hour older than the last. The numbered
  // subjects make the texts differ, so every entry needs a vector of its own.
  for (int i = 0; i < 70; ++i)
    w.add(entry(i % 2 ? kBob : kAnn, fmt::format("m{:02}", i), hours_ago(i), fmt::format("note {}", i), "filler"));
  // The oldest entry of all, so its first place below can't come from recency.
  w.add(entry(kAnn, "ferry", hours_ago(100), "ferry timetable", "boats"));
  w.index->set_stale(true);
  // 71 digests: 64 embedded in the first call, the other 7 in the second.
  auto first = w.search("ferry timetable", {}, 10, e);
  EXPECT_TRUE(first.semantic) << first.note.value_or("");
  EXPECT_EQ(first.unembedded, 7u);
  EXPECT_EQ(w.index->unembedded(), 7u);
  // Cleared although 7 entries still lack a vector: being stale and being unembedded are tracked
  // apart.
  EXPECT_FALSE(w.index->stale());
  auto second = w.search("ferry timetable", {}, 10, e);
  EXPECT_TRUE(second.semantic);
  // The second search embeds the remaining 7 before it answers.
  EXPECT_EQ(second.unembedded, 0u);
  EXPECT_FALSE(second.note.has_value());
  // First in both lists.
  ASSERT_FALSE(second.hits.empty());
  EXPECT_EQ(second.hits[0].entry.id, "ferry");
  EXPECT_FLOAT_EQ(second.hits[0].score, 2.0f / 61.0f);
  EXPECT_LE(second.hits.size(), 10u);
  // The filter holds on the vector side too: none of Bob's mail, nothing older than a day.
  auto filtered = w.search("note filler", {.account = kAnn, .days = 1}, 50, e);
  EXPECT_TRUE(filtered.semantic);
  // Ann's mail younger than a day is m00, m02 and so on to m22, 12 entries, well under the limit
  // of 50. So it is the filter, not the limit, that has to keep the others out.
  for (const auto& h : filtered.hits) {
    EXPECT_EQ(h.entry.account, kAnn) << h.entry.id;
    EXPECT_LT(kNow.instant - h.entry.at.instant, 24h) << h.entry.id;
  }
  // Without this the loop above would pass on an empty result.
  EXPECT_FALSE(filtered.hits.empty());
}

TEST(MailIndexSearch, HybridSearchOnTheRealServerIsSemantic) {
  // Checked first, so a missing binary ends the test with a hint on what to run before a server
  // start is tried.
  ASSERT_TRUE(fs::exists(korvelith_testing::sidecar_dir() / "llama-server")) << "run scripts/setup";
  korvelith_testing::TinyLlamaServer server(korvelith_testing::TinyLlamaServer::embeddings());
  ASSERT_TRUE(server.healthy()) << server.log();
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets", "two tickets for Friday"));
  w.add(entry(kAnn, "b", hours_ago(2), "garden party", "bring a hat"));
  auto got = w.search("ferry", {}, 10, embedder_for(server.base() + "/v1", "tiny"));
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  EXPECT_FALSE(got.note.has_value());
  EXPECT_EQ(got.unembedded, 0u);
  // Asks only that something is found; the order the tiny model gives is not pinned.
  ASSERT_FALSE(got.hits.empty());
  EXPECT_EQ(w.index->vectors().stats(), 2u);
}

TEST(MailIndexSearch, AClearDuringTheEmbeddingWaitLeavesNoMailInTheVectors) {
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets", "two tickets for Friday"));
  w.add(entry(kAnn, "b", hours_ago(2), "garden party", "bring a hat"));
  w.index->set_stale(true);
  // The clear happens after the refresh has picked its entries and before their vectors come back,
  // so those vectors must not be written afterwards.
  auto got = w.search("ferry", {}, 10, std::make_shared<HookedEmbedder>([&] { ASSERT_TRUE(w.index->clear()); }));
  EXPECT_FALSE(got.semantic);
  // The keyword side is empty as well, since the entries themselves are gone.
  EXPECT_TRUE(got.hits.empty());
  EXPECT_EQ(got.note, "semantic search unavailable: the mail index was cleared");
  EXPECT_EQ(w.index->unembedded(), 0u);
  EXPECT_FALSE(w.index->stale());
  const fs::path vectors = w.dir.path() / "memory" / ".mail";
  std::vector<std::string> left;
  // The folder may be gone altogether, and a directory_iterator on a missing path throws.
  if (fs::exists(vectors))
    for (const auto& f : fs::directory_iterator(vectors)) left.push_back(f.path().filename().string());
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_EQ(w.index->vectors().stats(), 0u);
}

TEST(MailIndexSearch, AChangeDuringTheEmbeddingWaitKeepsTheIndexStale) {
  struct Case {
    const char* name;
    std::function<void(mail::MailIndexer&)> change;
  };
  // "b" is Bob's only mail, so both changes take out the same entry and the counts below hold for
  // either.
  const Case cases[] = {
      {"remove", [](mail::MailIndexer& i) { ASSERT_TRUE(i.remove("b")); }},
      {"purge the account", [](mail::MailIndexer& i) { ASSERT_TRUE(i.purge_account(kBob)); }},
  };
  for (const auto& c : cases) {
    Index w;
    w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets"));
    w.add(entry(kBob, "b", hours_ago(2), "garden party"));
    w.index->set_stale(true);
    // The references in the hook stay valid, as search() returns only after the request that runs
    // it.
    auto got = w.search("ferry", {}, 10, std::make_shared<HookedEmbedder>([&] { c.change(*w.index); }));
    EXPECT_TRUE(got.semantic) << c.name << ": " << got.note.value_or("");
    // Its vector went in from the old snapshot; only a later refresh takes it out.
    EXPECT_TRUE(w.index->stale()) << c.name;
    EXPECT_EQ(w.index->vectors().stats(), 2u) << c.name;
    // No hook this time, so nothing changes during the refresh and it can clear the mark and drop
    // the vector of "b".
    w.search("ferry", {}, 10, std::make_shared<HookedEmbedder>(nullptr));
    EXPECT_FALSE(w.index->stale()) << c.name;
    EXPECT_EQ(w.index->vectors().stats(), 1u) << c.name;
  }
}

// A scan holds the index while it reads the mirrors and saves it. A search whose refresh
// ends meanwhile waits for the scan on the blocking pool, leaving the runtime's threads free.
TEST(MailIndexSearch, ARefreshEndingDuringAScanWaitsOffTheRuntime) {
  Index w;
  w.add(entry(kAnn, "a", hours_ago(1), "ferry tickets"));
  w.index->set_stale(true);
  auto boxes = run_fixture::empty_mailboxes(w.dir.path() / "mirrors");
  auto account = boxes->account("ann", kAnn);
  ASSERT_TRUE(account) << account.error();
  // Three signals: the holder has the store, the hook is done, and the holder may let go.
  std::promise<void> store_held, hooked, release;
  std::shared_future<void> released = release.get_future().share();
  // Started inside the hook but declared out here, so they outlive it and the test's own thread
  // can join them.
  std::thread holder, scanner;
  auto hook = [&] {
    // The mirror's store is held, so the scan takes the index and waits there.
    holder = std::thread([&] {
      (*account)->update_store([&](korvelith_agent::mailbox::Store&) {
        store_held.set_value();
        released.wait();
      });
    });
    // The scan must not start before the store is held, or it could finish without ever waiting.
    store_held.get_future().wait();
    scanner = std::thread([&] { (void)w.index->scan(*boxes, std::vector<std::string>{kAnn}, kNow); });
    // The scan gives no sign when it reaches the store, so it gets a fixed time to take the index
    // and block.
    std::this_thread::sleep_for(200ms);
    hooked.set_value();
  };
  // Needs a thread of its own, since this one has to release the holder later. A deferred launch
  // would not run before get(), and the wait for `hooked` would never end.
  auto searching = std::async(std::launch::async, [&] {
    return w.search("ferry", {}, 10, std::make_shared<HookedEmbedder>(hook));
  });
  hooked.get_future().wait();
  // The refresh ends and waits for the index: a job of the blocking pool that stays, or
  // (where it waited on a runtime thread) none at all.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Start of the current busy stretch, set anew whenever no blocking job is running. Only a job
  // that stays over 300 ms ends the loop early; otherwise it gives up after 3 seconds and the
  // probe below decides.
  auto busy_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    const auto now = std::chrono::steady_clock::now();
    if (rt::blocking_jobs_running() == 0)
      busy_since = now;
    else if (now - busy_since > 300ms)
      break;
    std::this_thread::sleep_for(5ms);
  }
  // Has to run before the release: once the scan can finish, a runtime thread that had waited for
  // it would be free again.
  const bool free = every_runtime_thread_answers(2s);
  // Must come before get(): the search waits for the index, the scan holding it waits for the
  // store, and the holder waits for this.
  release.set_value();
  const auto got = searching.get();
  holder.join();
  scanner.join();
  // Checked only after both joins. An ASSERT that left the test earlier would destroy joinable
  // threads, which ends the process.
  EXPECT_TRUE(free) << "a runtime thread waited for the scan";
  EXPECT_TRUE(got.semantic) << got.note.value_or("");
  EXPECT_EQ(ids(got), std::vector<std::string>{"a"});
}
