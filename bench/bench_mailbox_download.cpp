// The first download of a 10,000-message mailbox from the Google stand-in over loopback,
// with 1 ms pacing: messages a second and the process's peak resident memory (the
// stand-in's copy of the mailbox included).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "google_standin/google_standin.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent_testing/standin_tokens.hpp"
#include "korvelith_testing/testing.hpp"

namespace mailbox = korvelith_agent::mailbox;
using google_standin::Json;

int main() {
  constexpr int kMessages = 10'000;
  constexpr const char* kAnn = "ann@example.com";
  Json messages = Json::array();
  // Messages are one second apart, with internalDate as a string of milliseconds. The 1,500-byte
  // bodies come to 15 MB of text in total.
  for (int i = 0; i < kMessages; ++i)
    messages.push_back({{"id", fmt::format("m{}", i)},
                        {"threadId", fmt::format("t{}", i / 3)},
                        {"labelIds", Json::array({"INBOX"})},
                        {"internalDate", std::to_string(1'700'000'000'000LL + i * 1000LL)},
                        {"snippet", "Lunch on Friday?"},
                        {"headers", {{"From", "Bob <bob@example.com>"}, {"Subject", fmt::format("Plans {}", i)}}},
                        {"text", std::string(1500, 'x')}});
  korvelith_testing::TempDir dir;
  google_standin::GoogleStandin standin(Json{{"accounts", {{{"email", kAnn}, {"messages", messages}}}}});
  messages = Json();
  // The key "ann" has to be the account id passed to account() and start_download() below, since
  // the token for that id is looked up through this map.
  auto tokens = std::make_shared<korvelith_agent_testing::StandinTokens>(
      standin, std::map<std::string, std::string>{{"ann", kAnn}});
  for (std::size_t concurrency : {1u, 4u}) {
    // A new folder for each pass makes the second download start from nothing too; with a shared
    // one it would find the first pass's messages.
    korvelith_testing::TempDir root;
    mailbox::MailboxConfig config;
    config.pacing = std::chrono::milliseconds(1);
    config.fetch_concurrency = concurrency;
    auto boxes = mailbox::Mailboxes::with_config(root.path(), standin.gmail_base(), korvelith_agent::http::client(),
                                                 tokens, config);
    auto account = *boxes->account("ann", kAnn);
    const auto started = std::chrono::steady_clock::now();
    boxes->start_download("ann", account);
    // start_download returns while the download is still running, so completion is polled for. The
    // 20 ms sleep means the measured time can run over by about that much, little against a
    // download of many seconds.
    while (!account->read_store([](const mailbox::Store& s) { return s.state.backfill_complete; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The rate is worked out from the messages really held, not from kMessages, so a shortfall
    // shows in both printed figures.
    const auto held = account->read_store([](const mailbox::Store& s) { return s.index.size(); });
    std::printf("download, %d messages, concurrency %zu: %8.1f s   %8.0f messages/s   (%zu held)\n", kMessages,
                concurrency, secs, static_cast<double>(held) / secs, held);
  }
  // ru_maxrss is the high-water mark of the whole process, so the one figure spans the set-up and
  // both passes. Linux gives it in kilobytes, hence the division by 1024.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
}
