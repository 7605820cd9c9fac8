// The mail index at its largest: a scan of three mirrors of 20,000 messages each, the
// first one (every entry made) and one over unchanged mirrors (the scan tick runs it after
// every mirror change), a save of the file at 20,000 entries, and the bytes written per
// summary as the mail loop records them.

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent_testing/run_fixture.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace mail = korvelith_agent::mail;
namespace mailbox = korvelith_agent::mailbox;
using bench::report;

namespace {

constexpr int kAccounts = 3;
constexpr int kMessages = 20'000;

void fill(mailbox::Account& account, int a) {
  account.update_store([&](mailbox::Store& s) {
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = fmt::format("18c{}{:07}", a, i);
      // Dates spread over the month, not in id order.
      const int minute = (i * 7919) % 1'000'000;
      const std::string date =
          fmt::format("{} Nov 2023 {:02}:{:02}:00 +0000", 1 + minute % 28, (minute / 28) % 24, (minute / 672) % 60);
      s.index.emplace(id, mailbox::FullMessage{id, fmt::format("t{}", i / 3), "Shop <orders@shop.example>",
                                               "owner@example.com", fmt::format("Your order #{} has shipped", i), date,
                                               "Hello, your parcel is on its way &amp; should arrive on Tuesday.", "",
                                               {"INBOX", "CATEGORY_UPDATES", "UNREAD"}});
    }
    s.state.backfill_complete = true;
  });
}

// What this process has handed to write(2) so far ("wchar" of /proc/self/io).
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace

int main() {
  korvelith_testing::TempDir dir;
  auto boxes = run_fixture::empty_mailboxes(dir.path() / "mirrors");
  std::vector<std::string> accounts;
  for (int a = 0; a < kAccounts; ++a) {
    accounts.push_back(fmt::format("owner{}@example.com", a));
    fill(**boxes->account(fmt::format("acct{}", a), accounts.back()), a);
  }
  korvelith_agent::config::MailConfig config;
  config.limit = kMessages;
  const auto now = korvelith_agent::clock::LocalTime::now();

  std::size_t added = 0;
  // Each first scan gets an empty index of its own, opened before the clock starts, so
  // only the scan (with its save) is timed.
  constexpr int kFirstRuns = 3;
  std::vector<std::shared_ptr<mail::MailIndexer>> fresh;
  for (int i = 0; i < kFirstRuns; ++i)
    fresh.push_back(*mail::MailIndexer::open(dir.path() / fmt::format("state-first-{}", i), config));
  int run = 0;
  report("first scan, 3 x 20,000 messages", kFirstRuns,
         [&] { added += fresh[run++]->scan(*boxes, accounts, now).value_or(0); });
  fresh.clear();
  auto index = *mail::MailIndexer::open(dir.path() / "state", config);
  added += index->scan(*boxes, accounts, now).value_or(0);
  report("unchanged scan, 3 x 20,000 messages", 5, [&] { added += index->scan(*boxes, accounts, now).value_or(0); });
  std::printf("%-44s %9.1f MB\n", "mail-index.json, 60,000 entries",
              static_cast<double>(std::filesystem::file_size(index->path())) / 1e6);

  auto single = *mail::MailIndexer::open(dir.path() / "state-one", config);
  (void)single->scan(*boxes, std::vector<std::string>{accounts[0]}, now);
  // A summary past the save interval writes the whole file.
  auto at = now;
  const auto due = mail::MailIndexer::kSummarySaveEvery;
  report("persist, 20,000 entries", 5, [&] { (void)single->record_summary("none", "", at = at.plus(due)); });

  // The mail loop's pace: summaries a second or so apart (a small local model), each
  // recorded as it comes, the pass's end flushing what waits.
  constexpr int kSummaries = 50;
  const auto queue = single->next_to_summarize(kSummaries);
  for (const auto gap : {std::chrono::seconds(1), std::chrono::seconds(due)}) {
    const auto before = written_bytes();
    for (const auto& entry : queue) (void)single->record_summary(entry.id, "A parcel is on its way.", at = at.plus(gap));
    (void)single->flush();
    const auto per = static_cast<double>(written_bytes() - before) / static_cast<double>(queue.size());
    std::printf("%-44s %9.1f kB\n", fmt::format("bytes written per summary, {} s apart", gap.count()).c_str(), per / 1e3);
  }
  std::printf("%-44s %9zu\n", "entries added (keeps the work alive)", added);
  return 0;
}
