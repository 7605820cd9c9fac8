// The stream reader over scripted body fragments: what reaches the channel, in what order,
// and how each failure ends the call.

#include "oai/stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace korvelith_agent::oai;
namespace rt = korvelith_core::rt;
using korvelith_core::CancelToken;
using korvelith_core::Channel;

namespace {

// Stands in for the HTTP body. Each call to next() hands over one entry as a fragment, so a test
// picks where the body is split, also in the middle of a line or with several events in one piece.
class Script : public detail::BodySource {
 public:
  // Each entry is a fragment; "!error" fails the transport; "!hang" never answers (and
  // first runs `on_hang`, so a test can cancel exactly while the reader waits).
  explicit Script(std::vector<std::string> parts, std::function<void()> on_hang = {})
      : parts_(parts.begin(), parts.end()), on_hang_(std::move(on_hang)) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    // A present result holding an empty optional is the normal end of the body, distinct from the
    // unexpected value that "!error" gives.
    if (parts_.empty()) co_return std::optional<std::string>{};
    auto p = std::move(parts_.front());
    parts_.pop_front();
    if (p == "!error") co_return std::unexpected(std::string("connection reset"));
    // The hook runs before the timer is awaited, so the token is already cancelled when the reader
    // starts to wait. The hour only has to outlast the test.
    if (p == "!hang") {
      if (on_hang_) on_hang_();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::optional<std::string>(std::move(p));
  }

 private:
  std::deque<std::string> parts_;
  std::function<void()> on_hang_;
};

struct Run {
  std::expected<void, LlmError> result;
  std::vector<StreamEvent> events;
};

// Nothing receives while read_stream runs, so a script may produce at most 64 events before the
// channel is full.
Run run(std::vector<std::string> parts, CancelToken cancel = {}, bool cancel_on_hang = false) {
  Channel<StreamEvent> ch(64);
  // The lambda holds its own copy of the token, and cancelling that copy must reach the one given
  // to read_stream. Copies therefore have to share their state.
  Script body(std::move(parts), cancel_on_hang ? std::function<void()>([cancel] { cancel.cancel(); })
                                               : std::function<void()>());
  Run out;
  out.result = rt::block_on(detail::read_stream(body, ch, cancel));
  // Closing comes before the drain: events already queued can still be received from a closed
  // channel.
  ch.close();
  while (auto ev = ch.try_recv()) out.events.push_back(std::move(*ev));
  return out;
}

// Joins the events into one string, so a single comparison checks kind, content, order and the
// absence of extra events.
std::string describe(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StreamEvent::Delta>) out += "D(" + v.text + ")";
          if constexpr (std::is_same_v<T, StreamEvent::Thinking>) out += "T(" + v.text + ")";
          if constexpr (std::is_same_v<T, StreamEvent::Call>)
            out += "C(" + v.call.id + ":" + korvelith_core::json::dump(v.call.arguments) + ")";
          if constexpr (std::is_same_v<T, StreamEvent::TokenUsage>)
            out += "U(" + std::to_string(v.usage.input_tokens) + "," + std::to_string(v.usage.output_tokens) + ")";
          // The finish reason prints as its enumerator number, 1 for "tool_calls" and 2 for
          // "length". Reordering the enum changes the expected strings.
          if constexpr (std::is_same_v<T, StreamEvent::Done>)
            out += v.finish ? "Done(" + std::to_string(int(*v.finish)) + ")" : "Done()";
        },
        e.value);
  }
  return out;
}

// The blank line ends one server-sent event.
std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

}  // namespace

TEST(OaiStream, EventsInOrder) {
  // The second chunk repeats the usage (5,1) and adds no second U, while (5,2) differs and does.
  // The later null finish_reason does not erase "length", the line that is not JSON is skipped,
  // and nothing after [DONE] is read.
  auto r = run({data(R"({"choices":[{"delta":{"content":"Hel","reasoning_content":"think"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})") +
                    data(R"({"choices":[{"delta":{"content":"lo"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})"),
                data(R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})") +
                    data(R"({"choices":[{"delta":{},"finish_reason":null}]})") + "data: not json\n" +
                    data("[DONE]") + data(R"({"choices":[{"delta":{"content":"after done"}}]})")});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(describe(r.events), "D(Hel)T(think)U(5,1)D(lo)U(5,2)Done(2)");
}

TEST(OaiStream, ToolCallsAfterTheStreamAndAMissingDone) {
  // Index 1 arrives before index 0, yet the calls come out by index. The pieces {"x": and 2} join
  // into one argument text, and empty arguments become {}. The last line has neither a newline nor
  // a [DONE] after it and still counts.
  auto r = run({data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"n","arguments":"{\"x\":"}}]}}]})"),
                data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"m","arguments":""}}]}}]})"),
                "data: " R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]},"finish_reason":"tool_calls"}]})"});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(describe(r.events), R"(C(a:{})C(b:{"x":2})Done(1))");
}

TEST(OaiStream, APlainJsonBodyGivesOnlyDone) {
  // Without a "data:" prefix the line yields no event, so "hi" is not delivered, and the call
  // still succeeds with a Done that has no finish reason.
  auto r = run({R"({"choices":[{"message":{"content":"hi"}}]})"});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(describe(r.events), "Done()");
}

TEST(OaiStream, FailuresKeepEarlierEventsAndSendNoDone) {
  auto transport = run({data(R"({"choices":[{"delta":{"content":"a"}}]})"), "!error"});
  ASSERT_FALSE(transport.result.has_value());
  EXPECT_EQ(transport.result.error().display(), "request failed: connection reset");
  EXPECT_EQ(describe(transport.events), "D(a)");

  // Both events share one fragment: the delta is sent before the error is met, and the message
  // text alone decides the ContextExceeded kind.
  auto chunk_error = run({data(R"({"choices":[{"delta":{"content":"a"}}]})") +
                          data(R"({"error":{"message":"the request exceeds the available context size"}})")});
  ASSERT_FALSE(chunk_error.result.has_value());
  EXPECT_EQ(chunk_error.result.error().kind, LlmError::Kind::ContextExceeded);
  EXPECT_EQ(describe(chunk_error.events), "D(a)");

  // 17u << 20 is 17,825,792 bytes without a newline. The reader has to give up on such a line
  // instead of buffering it without limit.
  auto endless_line = run({"data: " + std::string(17u << 20, 'x')});
  ASSERT_FALSE(endless_line.result.has_value());
  EXPECT_EQ(endless_line.result.error().kind, LlmError::Kind::Stream);
}

TEST(OaiStream, CancelWhileWaitingAndAGoneReceiver) {
  CancelToken cancel;
  auto r = run({data(R"({"choices":[{"delta":{"content":"a"}}]})"), "!hang"}, cancel, true);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().display(), "cancelled");
  EXPECT_EQ(describe(r.events), "D(a)");

  // This token is never cancelled. The failed send into the closed channel is itself reported as
  // Cancelled.
  Channel<StreamEvent> closed(4);
  closed.close();
  Script body({data(R"({"choices":[{"delta":{"content":"a"}}]})")});
  auto gone = rt::block_on(detail::read_stream(body, closed, CancelToken{}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, LlmError::Kind::Cancelled);
}
