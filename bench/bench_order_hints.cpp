// The order detector's cheap signals at scan time: hints and classify on 12,000-character
// bodies (the scan's budget), a shipping notice and a newsletter, in messages per second.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/detect/orders.hpp"
#include "timing.hpp"

namespace orders = korvelith_agent::orders;

namespace {

// Builds one text of each kind, then runs hints and classify over it 2,000 times each, timed
// apart. Every call gets the same text, so the figures show the cost of scanning and not of
// building messages.
std::string body(bool order) {
  std::string out;
  // Adds whole lines until the size is reached; the cut at the end then makes both bodies exactly
  // 12,000 bytes, even in the middle of a line.
  for (int i = 0; out.size() < 12'000; ++i)
    out += order ? "Your order " + std::to_string(100 + i) + " ships with FedEx and DHL; line " + std::to_string(i) +
                       " of the notice, tracking 1Z999AA1012345678" + std::to_string(i % 10) + ".\n"
                 : "This week only: savings of " + std::to_string(i % 90) + "% on caf\u00e9 things, line " +
                       std::to_string(i) + ".\n";
  return out.substr(0, 12'000);
}

}  // namespace

int main() {
  constexpr int kMessages = 2'000;
  // Collects something from every result and is printed at the end, so the calls can't be
  // optimized away.
  std::size_t sink = 0;
  (void)orders::patterns();  // compiled once, outside the figures
  for (const bool order : {true, false}) {
    korvelith_agent::detect::FullMessage m;
    m.subject = order ? "Your order has shipped" : "Deals of the week";
    m.from = order ? "Shop <ship@shop.example>" : "News <news@deals.example>";
    const std::string text = body(order);
    const auto start = bench::Clock::now();
    for (int i = 0; i < kMessages; ++i) sink += orders::hints(m.subject, m.from, text).tracking.size();
    const double hint_ms = bench::since(start);
    const auto again = bench::Clock::now();
    for (int i = 0; i < kMessages; ++i) sink += orders::classify("ann@example.com", m, text, {}).has_value();
    const double classify_ms = bench::since(again);
    // Milliseconds become a rate: 2,000 messages in 500 ms print as 4,000 msg/s.
    std::printf("%-36s hints %8.0f msg/s   classify %8.0f msg/s\n",
                order ? "12,000-char shipping notice" : "12,000-char newsletter", kMessages / (hint_ms / 1000),
                kMessages / (classify_ms / 1000));
  }
  std::printf("(checksum %zu)\n", sink);
}
