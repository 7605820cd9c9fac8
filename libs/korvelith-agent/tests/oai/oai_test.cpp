/*
 * Checks the JSON forms of chat data and the parsers for model answers, without a server. Requests
 * are built, dumped to text and compared whole, so a changed key, order or number format fails.
 * Wire objects have their keys in alphabetical order, while a stored tool call keeps id, name,
 * arguments. Chunk tests pass one ToolCallAccumulator through successive parse_chunk calls: text,
 * reasoning, finish and usage come back at once, while tool call fragments gather in the
 * accumulator until finish().
 */
#include "korvelith_agent/oai.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvelith_agent::oai;
using korvelith_core::json::dump;
using korvelith_core::json::Json;

namespace {
// A literal that does not parse makes value() throw, so a typo in test data shows up as a failure
// here.
Json parse(std::string_view text) { return korvelith_core::json::parse_strict(text).value(); }
ToolCall call(std::string id, std::string name, Json args) { return {std::move(id), std::move(name), std::move(args)}; }
}  // namespace

TEST(OaiWire, MessagesByRole) {
  // The empty content is still written next to the calls, and each call's arguments go out as a
  // string holding JSON ("{}"), not as an object.
  auto a = ChatMessage::assistant("", {call("c1", "read", Json::object()), call("c2", "list", Json::object())});
  EXPECT_EQ(dump(a.to_wire()),
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":"list"},"id":"c2","type":"function"}]})");
  // An empty list of calls leaves the key out instead of writing [].
  EXPECT_FALSE(ChatMessage::assistant("hi", {}).to_wire().contains("tool_calls"));
  EXPECT_FALSE(a.to_wire().contains("tool_call_id"));
  // A tool message always carries tool_call_id; without one it is an empty string, not a missing
  // member.
  EXPECT_EQ(dump(ChatMessage::tool("out", std::nullopt).to_wire()), R"({"content":"out","role":"tool","tool_call_id":""})");
  auto u = ChatMessage::user("q");
  u.tool_call_id = "x";  // never written for a user
  EXPECT_EQ(dump(u.to_wire()), R"({"content":"q","role":"user"})");
}

TEST(OaiWire, ArgumentsAreCanonicalOrPassedThroughAsText) {
  // Keys are sorted at each level and blanks dropped, while array order is kept. Equal arguments
  // therefore give the same text, whatever order the model wrote them in.
  auto parsed = parse(R"({"b": 1, "a": [true, {"d": 2, "c": 3}]})");
  EXPECT_EQ(call("i", "t", parsed).wire_arguments(), R"({"a":[true,{"c":3,"d":2}],"b":1})");
  // Arguments held as a JSON string are text that did not parse. They go out unquoted and
  // unchanged, so the model sees what it wrote.
  EXPECT_EQ(call("i", "t", Json("{not json")).wire_arguments(), "{not json");
}

TEST(OaiWire, RequestBody) {
  ChatRequest r;
  r.model = "m";
  r.messages = {ChatMessage::system("s"), ChatMessage::user("u")};
  EXPECT_EQ(dump(r.to_wire(true)),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  // The flag changes nothing but stream_options; this is the shape the streaming client falls back
  // to after a 400.
  EXPECT_EQ(dump(r.to_wire(false)),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m","stream":true})");

  // An empty message list is still written as [], while the optional fields appear only once they
  // are set, as the shorter bodies above show.
  r.messages.clear();
  r.tools = {ToolSchema{"read", "Reads", parse(R"({"type":"object","properties":{}})")}};
  // The float is widened to double when written, so 0.7f comes out as 0.699999988079071. Storing
  // the field as a double would change the expected text.
  r.temperature = 0.7f;
  r.top_p = 1.0f;
  r.top_k = 40;
  r.max_tokens = 100;
  EXPECT_EQ(dump(r.to_wire(false)),
            R"({"max_tokens":100,"messages":[],"model":"m","stream":true,"temperature":0.699999988079071,"tools":[{"function":{"description":"Reads","name":"read","parameters":{"properties":{},"type":"object"}},"type":"function"}],"top_k":40,"top_p":1.0})");
  // JSON has no NaN, so the value has to come out as null.
  r.temperature = NAN;
  EXPECT_TRUE(r.to_wire(false)["temperature"].is_null());
}

TEST(OaiWire, ThinkingFields) {
  // An explicit effort wins over switching thinking off: the first row sends "high" and no kwargs.
  // Without an effort, false becomes enable_thinking. In the last row true is not written at all;
  // effort and strength both go out, each in its own place. A null expectation means the key must
  // be absent, not null.
  struct Case {
    std::optional<bool> enable;
    std::optional<ReasoningEffort> effort;
    std::optional<std::string> strength;
    const char* effort_key;  // "reasoning_effort" value or null
    const char* kwargs;      // dump of chat_template_kwargs or null
  } cases[] = {
      {false, ReasoningEffort::High, {}, "high", nullptr},
      {false, {}, {}, nullptr, R"({"enable_thinking":false})"},
      {{}, {}, "medium", nullptr, R"({"reasoning_strength":"medium"})"},
      {true, ReasoningEffort::Low, "x", "low", R"({"reasoning_strength":"x"})"},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.enable_thinking = c.enable;
    r.reasoning_effort = c.effort;
    r.reasoning_strength = c.strength;
    auto j = r.to_wire(true);
    if (c.effort_key) EXPECT_EQ(j["reasoning_effort"], c.effort_key);
    else EXPECT_FALSE(j.contains("reasoning_effort"));
    if (c.kwargs) EXPECT_EQ(dump(j["chat_template_kwargs"]), c.kwargs);
    else EXPECT_FALSE(j.contains("chat_template_kwargs"));
  }
}

TEST(OaiWire, LogprobsBodyOverridesSampling) {
  ChatRequest r;
  r.model = "m";
  // The 50 and 0.5 are set only to be overridden: the probe needs one token at temperature 0,
  // whatever the caller chose.
  r.max_tokens = 50;
  r.temperature = 0.5f;
  auto j = r.to_wire_logprobs(20);
  EXPECT_EQ(j["stream"], false);
  EXPECT_EQ(j["max_tokens"], 1);
  // Compared as text to pin the floating-point form; a numeric comparison would also accept an
  // integer 0.
  EXPECT_EQ(dump(j["temperature"]), "0.0");
  EXPECT_EQ(j["logprobs"], true);
  EXPECT_EQ(j["top_logprobs"], 20);
  EXPECT_FALSE(j.contains("stream_options"));
}

TEST(OaiStored, FormsRoundTripAndReadersRefuseOtherSpellings) {
  auto c = call("c", "write", parse(R"({"z":1,"a":2})"));
  // Here arguments stay an object, unlike the string of the wire form. Their own keys are sorted,
  // so z and a come out as a, z.
  EXPECT_EQ(dump(c.to_json()), R"({"id":"c","name":"write","arguments":{"a":2,"z":1}})");
  EXPECT_EQ(ToolCall::from_json(Json(c.to_json())).value(), c);
  // Unknown members are ignored, but a missing one is refused, with an error that names it.
  EXPECT_TRUE(ToolCall::from_json(parse(R"({"id":"c","name":"n","arguments":{},"extra":1})")).has_value());
  auto no_args = ToolCall::from_json(parse(R"({"id":"c","name":"n"})"));
  ASSERT_FALSE(no_args.has_value());
  EXPECT_NE(no_args.error().find("arguments"), std::string::npos);

  EXPECT_EQ(dump(Usage{3, 4}.to_json()), R"({"input_tokens":3,"output_tokens":4})");
  // Having no list of calls is stored as null.
  EXPECT_EQ(dump(tool_calls_to_json(std::nullopt)), "null");
  // Names must match exactly in lower case, and a number is refused for its type. None of these
  // values is valid for either reader, so each is tried on both.
  for (const char* bad : {R"("User")", R"("HIGH")", R"("extreme")", "1"}) {
    EXPECT_FALSE(parse_role(parse(bad)).has_value()) << bad;
    EXPECT_FALSE(parse_reasoning_effort(parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(parse_reasoning_effort(parse(R"("xhigh")")).value(), ReasoningEffort::XHigh);
  EXPECT_EQ(parse_role(parse(R"("tool")")).value(), Role::Tool);
}

TEST(OaiChunk, ContentReasoningFinishAndUsage) {
  // Shared by the whole test; the last line checks that chunks without tool calls leave nothing in
  // it.
  ToolCallAccumulator acc;
  auto ev = parse_chunk(parse(R"({"choices":[{"delta":{"content":"hi","reasoning_content":"hmm"},"finish_reason":"length"}]})"), acc).value();
  EXPECT_EQ(ev.content, "hi");
  EXPECT_EQ(ev.reasoning, "hmm");
  EXPECT_EQ(ev.finish, FinishReason::Length);

  // An empty reasoning_content stops the search; "reasoning" is the fallback name.
  ev = parse_chunk(parse(R"({"choices":[{"delta":{"content":"","reasoning_content":"","reasoning":"r"}}]})"), acc).value();
  // Empty content counts as no content, so it does not lead to an empty delta.
  EXPECT_FALSE(ev.content);
  EXPECT_FALSE(ev.reasoning);
  ev = parse_chunk(parse(R"({"choices":[{"delta":{"reasoning":"r"},"finish_reason":null}]})"), acc).value();
  EXPECT_EQ(ev.reasoning, "r");
  // A null finish_reason means the answer is still going on, just like a missing one.
  EXPECT_FALSE(ev.finish);

  // Different servers' names fold into a few reasons, and "content_filter" shows where a name
  // without its own reason ends up. Spelling out the first pair gives the braces after it their
  // type.
  for (auto [text, want] : {std::pair{"stop", FinishReason::Stop}, {"end_turn", FinishReason::Stop},
                            {"tool_calls", FinishReason::ToolCalls}, {"function_call", FinishReason::ToolCalls},
                            {"content_filter", FinishReason::Other}})
    EXPECT_EQ(parse_finish_reason(Json(text)), want);

  // A null usage counts as missing, so the counts are taken from timings: prompt_n 12 and
  // predicted_n 3.
  ev = parse_chunk(parse(R"({"usage":null,"timings":{"prompt_n":12,"predicted_n":3}})"), acc).value();
  EXPECT_EQ(ev.usage, (Usage{12, 3}));
  // Once usage is an object, it decides alone: with completion_tokens missing there is no usage,
  // although timings holds both numbers.
  ev = parse_chunk(parse(R"({"usage":{"prompt_tokens":5},"timings":{"prompt_n":12,"predicted_n":3}})"), acc).value();
  EXPECT_FALSE(ev.usage);
  // Usage must also be found in a chunk whose choices are empty.
  ev = parse_chunk(parse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})"), acc).value();
  EXPECT_EQ(ev.usage, (Usage{5, 7}));
  EXPECT_TRUE(acc.empty());
}

TEST(OaiChunk, ErrorMembers) {
  ToolCallAccumulator acc;
  // The mere presence of "error" fails the chunk, even when it is null. The display uses the
  // message if the object has one, otherwise the dumped value, hence the quotes around "plain".
  struct Case {
    const char* chunk;
    LlmError::Kind kind;
    const char* display;
  } cases[] = {
      {R"({"error":{"message":"boom"}})", LlmError::Kind::Stream, "stream error: boom"},
      {R"({"error":"plain"})", LlmError::Kind::Stream, "stream error: \"plain\""},
      {R"({"error":null})", LlmError::Kind::Stream, "stream error: null"},
      {R"({"error":{"message":"request exceeds the available context size"}})", LlmError::Kind::ContextExceeded,
       "the prompt exceeds the model's context window: request exceeds the available context size"},
  };
  for (const auto& c : cases) {
    auto r = parse_chunk(parse(c.chunk), acc);
    ASSERT_FALSE(r.has_value()) << c.chunk;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(OaiChunk, InterleavedToolCallFragments) {
  ToolCallAccumulator acc;
  // The indexes arrive as 1, 0, 1, then 2 and 3 together. The index ties fragments to their call:
  // `{"x": ` and `1}` join to {"x": 1} although call 0 comes between them.
  for (const char* chunk : {
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{\"x\": "}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"  "}},{"index":3,"function":{"arguments":"oops{"}}]}}]})",
       })
    ASSERT_TRUE(parse_chunk(parse(chunk), acc).has_value());
  // Called on an rvalue: finishing uses the accumulator up, so it is not fed again afterwards.
  auto calls = std::move(acc).finish();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], call("a", "first", Json::object()));
  EXPECT_EQ(calls[1], call("b", "second", parse(R"({"x":1})")));
  // Blank arguments count as an empty object. An id or name that never came stays empty, and the
  // call is kept.
  EXPECT_EQ(calls[2], call("", "", Json::object()));
  // Text that is not JSON is kept as a string value, the form that wire_arguments passes through
  // unchanged.
  EXPECT_EQ(calls[3], call("", "", Json("oops{")));
}

TEST(OaiChunk, ContextExceededWording) {
  for (const char* yes : {"MAXIMUM CONTEXT LENGTH is 4096", "exceed_context_size_error", "context_length_exceeded",
                          "the request exceeds the available context", "context size 4096 was exceeded"})
    EXPECT_TRUE(is_context_exceeded(yes)) << yes;
  // Neither half is enough alone: "context size" without "exceeded" fails, as does "exceeded"
  // without the context, while "context size 4096 was exceeded" above has both.
  for (const char* no : {"context size 4096", "exceeded your quota", ""}) EXPECT_FALSE(is_context_exceeded(no)) << no;
}

TEST(OaiLogprobs, BothShapes) {
  // The chosen token A stands both outside and inside top_logprobs; the result has two entries, so
  // it is not counted twice.
  auto openai = parse(R"({"choices":[{"logprobs":{"content":[{"token":"A","logprob":-0.1,"top_logprobs":[
      {"token":"A","logprob":-0.1},{"token":"B","logprob":-2.5}]}]}}]})");
  auto r = parse_first_token_logprobs(openai).value();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].token, "A");
  EXPECT_FLOAT_EQ(r[1].logprob, -2.5f);

  // Probabilities become natural logarithms: 0.5 gives about -0.693. Zero has no finite logarithm,
  // so it is held at a floor of about -708.4 and the result stays usable in arithmetic.
  auto llama = parse(R"({"completion_probabilities":[{"top_probs":[{"token":"x","prob":0.5},{"token":"y","prob":0}]}]})");
  r = parse_first_token_logprobs(llama).value();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].logprob, -0.6931472f, 1e-6);
  EXPECT_FLOAT_EQ(r[1].logprob, static_cast<float>(-708.3964185322641));

  // The OpenAI entry gives nothing usable, so the llama.cpp one is taken; an empty
  // top_logprobs passes over to top_probs of the same entry.
  auto both = parse(R"({"choices":[{"logprobs":{"content":[{"top_logprobs":[{"token":5,"logprob":-1}]}]}}],
      "completion_probabilities":[{"top_logprobs":[],"top_probs":[{"token":"z","logprob":"bad","prob":1}]}]})");
  r = parse_first_token_logprobs(both).value();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].token, "z");
  EXPECT_FLOAT_EQ(r[0].logprob, 0.0f);

  EXPECT_FALSE(parse_first_token_logprobs(parse(R"({"choices":[{"message":{"content":"A"}}]})")));
  // With both fields present logprob wins; prob 0.9 would have given about -0.105.
  EXPECT_EQ(read_token_logprob(parse(R"({"token":"t","logprob":-1,"prob":0.9})"))->logprob, -1.0f);
}
