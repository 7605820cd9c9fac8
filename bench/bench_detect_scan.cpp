// One detector's scan over a mirror of 50,000 held messages, all inside the look-back
// window: 49,900 already decided in the scan file and 100 new ones, each read in full,
// cleaned and classified; and the scan of the same mirror once nothing is new.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "korvelith_agent/detect/scanner.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_testing/testing.hpp"
#include "timing.hpp"

namespace detect = korvelith_agent::detect;
namespace mailbox = korvelith_agent::mailbox;
namespace kclock = korvelith_agent::clock;

namespace bench_scan {
struct Hints {
  std::string merchant;
};
korvelith_core::json::OrderedJson to_json(const Hints& h) { return {{"merchant", h.merchant}}; }
}  // namespace bench_scan

// This specialization has to stand before the first use that would instantiate Record for Hints,
// here the scan state and scanner in main.
template <>
struct korvelith_core::decode::Record<bench_scan::Hints> {
  static constexpr std::string_view expecting = "struct Hints";
  // The key must stay the same as the one to_json writes, or hints written out could not be read
  // back.
  static constexpr auto fields = std::tuple{required("merchant", &bench_scan::Hints::merchant)};
};

namespace {

// Every message that says "order" is a candidate, as a detector's patterns would pick.
struct BenchDetector {
  using Hints = bench_scan::Hints;
  // The match is case-sensitive, and nullopt means no candidate. The generated subjects already
  // contain "order", so the body search is skipped for them.
  static std::optional<Hints> classify(std::string_view, const detect::FullMessage& m, std::string_view body,
                                       const detect::ThreadFacts&) {
    if (m.subject.find("order") == std::string::npos && body.find("order") == std::string_view::npos)
      return std::nullopt;
    return Hints{m.from};
  }
};

// Every request for a token fails, so the figures rest on the local mirror alone.
class NoTokens : public mailbox::TokenSource {
 public:
  korvelith_core::rt::Task<std::expected<korvelith_core::SecretString, std::string>> access_token(std::string) override {
    co_return std::unexpected(std::string("none"));
  }
};

}  // namespace

int main() {
  constexpr int kHeld = 50'000, kNew = 100, kRuns = 7;
  korvelith_testing::TempDir dir;
  auto boxes = mailbox::Mailboxes::create(dir.path() / "mirror", "", korvelith_agent::http::client(),
                                          std::make_shared<NoTokens>());
  auto account = *boxes->account("bench", "owner@example.com");
  // Taken once: the messages are dated back from it and the scans are handed it, so ages do not
  // shift while the mirror is being built.
  const auto now = kclock::LocalTime::now();
  const std::vector<std::string> accounts{"owner@example.com"};

  // Spread over the last six days, newest last; every third message shares a thread.
  detect::ScanState<bench_scan::Hints> decided;
  std::vector<mailbox::FullMessage> fresh;
  account->update_store([&](mailbox::Store& s) {
    for (int i = 0; i < kHeld; ++i) {
      const std::string id = "18c" + std::to_string(1'000'000'000 + i);
      // Ten seconds apart: message 0 is 500,000 seconds old, about 5.8 days, and message 49,999 is
      // 10 seconds old. The floor gives the whole seconds that time_t and the date text hold.
      const std::time_t sent =
          std::chrono::floor<std::chrono::seconds>(now.instant - std::chrono::seconds(10 * (kHeld - i)))
              .time_since_epoch()
              .count();
      std::tm utc{};
      ::gmtime_r(&sent, &utc);
      // The values are positional and must follow the field order of FullMessage. Dividing by 3
      // puts messages 0, 1 and 2 in thread t0.
      mailbox::FullMessage m{id,
                             "t" + std::to_string(i / 3),
                             "Shop <orders@shop.example>",
                             "owner@example.com",
                             "Your order #" + std::to_string(i) + " has shipped",
                             fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", utc),
                             "Hello, your parcel is on its way.",
                             "",
                             {"INBOX", "CATEGORY_UPDATES", "UNREAD"}};
      // The first 49,900 are marked as decided although their subjects say "order". Were one
      // classified again it would become a candidate, so the queued count at the end shows whether
      // the seen entries are honoured.
      if (i < kHeld - kNew) {
        decided.seen[id] = {now, {detect::SeenOutcome::NotCandidate{}}};
        s.index.emplace(id, std::move(m));
      } else {
        m.body = "Hello,\n\nThank you for your order. Your parcel is on its way and should arrive on Tuesday.\n\n"
                 "Tracking number 1Z999AA10123456784.\n\nOn Monday the shop wrote:\n> Your order is confirmed\n";
        fresh.push_back(std::move(m));
      }
    }
  });
  for (auto& m : fresh) (void)account->put(std::move(m));
  (void)account->persist_index();

  const auto state = dir.path() / "state";
  // Must be the very file the scanner opens for this kind in this folder; otherwise the prepared
  // decisions would go unread and all messages would count as new.
  const auto file = state / "orders-scan.json";
  const std::string prepared = detect::scan_file_text(decided);

  std::vector<double> with_new, nothing_new;
  std::uint64_t queued = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Each run starts from the same prepared decisions, or only the first would find the 100
    // messages new. Writing the file and opening the scanner stay outside the timed part.
    korvelith_testing::write_file(file, prepared);
    auto scanner = *detect::Scanner<BenchDetector>::open(detect::Kind::Orders, state, {});
    auto t = bench::Clock::now();
    // A failed scan adds zero instead of stopping the benchmark, so it shows up as a lower average
    // below.
    queued += scanner->scan(*boxes, accounts, now).value_or(0);
    with_new.push_back(bench::since(t));
    // The clock restarts and the same scanner goes again, now knowing the decisions of the scan
    // just made.
    t = bench::Clock::now();
    (void)scanner->scan(*boxes, accounts, now.plus(std::chrono::minutes(5)));
    nothing_new.push_back(bench::since(t));
  }
  // Takes its copy by value, so sorting leaves the caller's list alone. With seven runs, index 3
  // is the true median.
  auto print = [](const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s p50 %9.2f ms   max %9.2f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
  };
  print("scan, 50,000 held, 100 new", with_new);
  print("scan, 50,000 held, nothing new", nothing_new);
  // Whole-number division: seven runs of 100 give 100, while a single failed run would give 600 /
  // 7 = 85.
  std::printf("%-44s %9llu\n", "candidates queued per scan", static_cast<unsigned long long>(queued / kRuns));
  // Measured after the last run, so this is the file as the scans left it, not the prepared text.
  std::printf("%-44s %9.1f MB\n", "scan file size",
              static_cast<double>(std::filesystem::file_size(file)) / 1e6);
}
