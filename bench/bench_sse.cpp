// Throughput of reading a streamed chat answer: splitting body fragments into event-stream
// payloads, parsing each chunk and assembling tool calls.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_agent/oai.hpp"
#include "korvelith_agent/oai/sse.hpp"

using namespace korvelith_agent;

int main() {
  // A typical answer: many small content chunks, then one tool call in fragments.
  std::string body;
  // The line ends sit in an ordinary literal because a raw one would keep the backslashes as text.
  // The blank line they make is what ends an event.
  for (int i = 0; i < 20000; ++i)
    body += R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word )" +
            std::to_string(i) + R"( "},"finish_reason":null}]})" "\n\n";
  // All fragments carry index 0, so they belong to one call. Each adds the 11 characters
  // "abcdefgh", with its quotes and comma, 22,000 in all.
  for (int i = 0; i < 2000; ++i)
    body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"abcdefgh\","}}]}}]})"
            "\n\n";
  body += "data: [DONE]\n\n";

  constexpr size_t kFragment = 1400;  // about one TCP segment per read
  constexpr int kRounds = 10;
  size_t payloads = 0, events = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    // A new parser and accumulator for each round, so no half-read event or tool call carries
    // over.
    sse::PayloadParser parser;
    oai::ToolCallAccumulator calls;
    for (size_t off = 0; off < body.size(); off += kFragment) {
      (void)parser.feed(std::string_view(body).substr(off, kFragment));
      // One feed can complete several events or none, and a fragment may end in the middle of one,
      // so the parser is drained after each feed and keeps the rest.
      while (auto p = parser.pop()) {
        ++payloads;
        // The end marker is not JSON. It is counted as a payload first, which makes 22,001
        // payloads a round.
        if (*p == "[DONE]") continue;
        auto chunk = korvelith_core::json::parse(*p);
        if (!chunk) continue;
        auto ev = oai::parse_chunk(*chunk, calls);
        // Tool-call chunks go into the accumulator and are not counted here.
        if (ev && ev->content) ++events;
      }
    }
    parser.end();
    (void)std::move(calls).finish();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mib = double(body.size()) * kRounds / (1024.0 * 1024.0);
  std::printf("sse: %zu payloads (%zu content events), %.1f MiB in %.3f s: %.1f MiB/s, %.0f payloads/s\n", payloads,
              events, mib, secs, mib / secs, double(payloads) / secs);
  // Splitting alone, without JSON parsing.
  const auto s2 = std::chrono::steady_clock::now();
  size_t n = 0;
  for (int round = 0; round < kRounds; ++round) {
    sse::PayloadParser parser;
    // The same fragments and rounds as above, so the gap between the two rates is the cost of
    // parsing JSON and assembling calls.
    for (size_t off = 0; off < body.size(); off += kFragment) {
      (void)parser.feed(std::string_view(body).substr(off, kFragment));
      while (parser.pop()) ++n;
    }
  }
  const double split = std::chrono::duration<double>(std::chrono::steady_clock::now() - s2).count();
  std::printf("sse split only: %zu payloads, %.1f MiB/s\n", n, mib / split);
  return 0;
}
