// The mailbox mirror at 100,000 messages: saving the index (the download saves it every
// 30 s) and opening the account from its folder (the first sync after start-up).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace mailbox = korvelith_agent::mailbox;
using bench::report;

namespace {

class NoTokens : public mailbox::TokenSource {
 public:
  // The co_return makes this a coroutine, so the caller receives the error as the awaited result
  // of the task, like any other failed token request.
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("none"));
  }
};

// Each call builds a separate Mailboxes object over the given folder. main uses it once to write
// the mirror and again in every timed open, so that an open starts from the files and not from the
// object that wrote them.
std::shared_ptr<mailbox::Mailboxes> mirror(const std::filesystem::path& root) {
  return mailbox::Mailboxes::create(root, "", korvelith_agent::http::client(), std::make_shared<NoTokens>());
}

}  // namespace

int main() {
  constexpr int kMessages = 100'000;
  korvelith_testing::TempDir dir;
  auto boxes = mirror(dir.path());
  auto account = *boxes->account("bench", "owner@example.com");
  account->update_store([&](mailbox::Store& s) {
    for (int i = 0; i < kMessages; ++i) {
      // Starting from 1,000,000,000 keeps every id at 13 characters, from 18c1000000000 to
      // 18c1000099999, and the sum still fits an int. Threads take three messages each through i /
      // 3, so messages 0, 1 and 2 share t0.
      const std::string id = "18c" + std::to_string(1'000'000'000 + i);
      s.index.emplace(id, mailbox::FullMessage{id, "t" + std::to_string(i / 3), "Shop <orders@shop.example>",
                                               "owner@example.com", "Your order #" + std::to_string(i) + " has shipped",
                                               "Tue, 14 Nov 2023 22:13:20 +0000",
                                               "Hello, your parcel is on its way and should arrive on Tuesday.", "",
                                               {"INBOX", "CATEGORY_UPDATES", "UNREAD"}});
    }
  });

  // Besides being timed, this leaves index.json on disk, which the size line and the opens below
  // read.
  report("persist_index, 100,000 messages", 5, [&] { (void)account->persist_index(); });
  std::printf("%-44s %9.1f MB\n", "index.json size",
              static_cast<double>(std::filesystem::file_size(dir.path() / "bench" / "index.json")) / 1e6);
  (void)account->persist_state();
  (void)account->persist_labels();

  std::size_t held = 0;
  // The lambda's own objects are destroyed before it returns, so a run covers releasing the loaded
  // account as well as reading it.
  report("open an account of 100,000 messages", 5, [&] {
    auto fresh = mirror(dir.path());
    auto opened = *fresh->account("bench", "owner@example.com");
    held += opened->read_store([](const mailbox::Store& s) { return s.index.size(); });
  });
  // The divisor must match the run count given to report: five opens of 100,000 messages add up to
  // 500,000, which prints as 100,000.
  std::printf("%-44s %9zu\n", "messages held per open", held / 5);
}
