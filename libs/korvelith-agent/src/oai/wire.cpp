/*
 * Translates between the chat types and the JSON of a chat-completions server. Requests go out
 * through ChatRequest::to_wire(), which calls to_wire() on its messages and tools. Replies come
 * back through parse_chunk(), which returns text, usage and finish reason directly but puts pieces
 * of tool calls into a ToolCallAccumulator; the caller passes the same accumulator for all chunks
 * of a reply and calls finish() after the last. The to_json() and from_json() pairs are a
 * separate, flat form with its own key names.
 */
#include <cmath>
#include <limits>

#include "korvelith_agent/oai.hpp"

namespace korvelith_agent::oai {

namespace {

// The order must match the enumerators of Role, and kEfforts those of ReasoningEffort: to_string()
// indexes by enum value and the parsers cast the index back.
constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
constexpr std::string_view kEfforts[] = {"none", "low", "medium", "high", "xhigh"};

// Returns the position of the string in `names`. The match is exact and case-sensitive, and both
// errors list the accepted names in backquotes.
template <size_t N>
std::expected<size_t, std::string> read_enum(const Json& value, const std::string_view (&names)[N]) {
  std::string expected;
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  if (!value.is_string()) return std::unexpected("invalid type: expected one of " + expected);
  const auto& s = value.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) return i;
  return std::unexpected("unknown variant `" + s + "`, expected one of " + expected);
}

// A sampling value widened exactly to double; JSON has no NaN or infinity.
Json sampling_number(float v) {
  if (!std::isfinite(v)) return nullptr;
  // 0.7f, for example, becomes the double 0.699999988079071, the value the float really holds.
  return static_cast<double>(v);
}

// Reads a token count and clamps it to 32 bits: 5000000000 becomes 4294967295. A missing key, a
// negative number or a fraction such as 12.5 gives none.
std::optional<uint32_t> count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(v);
}

// Gives null for a missing key and also when `obj` is not an object, so lookups can be chained
// without type checks. The pointer refers into `obj`.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string_view to_string(Role role) { return kRoles[static_cast<size_t>(role)]; }
std::string_view to_string(ReasoningEffort effort) { return kEfforts[static_cast<size_t>(effort)]; }

std::expected<Role, std::string> parse_role(const Json& value) {
  auto i = read_enum(value, kRoles);
  if (!i) return std::unexpected(i.error());
  return static_cast<Role>(*i);
}

std::expected<ReasoningEffort, std::string> parse_reasoning_effort(const Json& value) {
  auto i = read_enum(value, kEfforts);
  if (!i) return std::unexpected(i.error());
  return static_cast<ReasoningEffort>(*i);
}

// ---- ToolSchema ----

Json ToolSchema::to_wire() const {
  return Json{{"type", "function"},
              {"function", Json{{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

// The flat form that from_json() reads back, with a fixed key order; to_wire() nests the same
// three values under "function".
OrderedJson ToolSchema::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["description"] = description;
  j["parameters"] = OrderedJson(parameters);
  return j;
}

std::expected<ToolSchema, std::string> ToolSchema::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a tool schema object");
  ToolSchema schema;
  for (const char* key : {"name", "description"}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  }
  auto params = value.find("parameters");
  if (params == value.end()) return std::unexpected("missing field `parameters`");
  // On a const Json operator[] requires the key to exist, which the checks above have established.
  schema.name = value["name"].get<std::string>();
  schema.description = value["description"].get<std::string>();
  schema.parameters = *params;
  return schema;
}

// ---- ToolCall ----

OrderedJson ToolCall::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["arguments"] = OrderedJson(arguments);
  return j;
}

std::expected<ToolCall, std::string> ToolCall::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a tool call object");
  for (const char* key : {"id", "name", "arguments"})
    if (!value.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  const auto& id = value["id"];
  const auto& name = value["name"];
  if (!id.is_string()) return std::unexpected("invalid type for `id`: expected a string");
  if (!name.is_string()) return std::unexpected("invalid type for `name`: expected a string");
  return ToolCall{id.get<std::string>(), name.get<std::string>(), value["arguments"]};
}

// A string is passed through as it is, because dumping it would wrap it in a second pair of
// quotes. It may hold text that finish() could not parse, which then goes back to the server
// unchanged; other values are dumped, so an object becomes its JSON text.
std::string ToolCall::wire_arguments() const {
  if (arguments.is_string()) return arguments.get<std::string>();
  return korvelith_core::json::dump(arguments);
}

// No list becomes null and an empty list becomes [], and tool_calls_from_json() keeps the two
// apart.
OrderedJson tool_calls_to_json(const std::optional<std::vector<ToolCall>>& calls) {
  if (!calls) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& c : *calls) arr.push_back(c.to_json());
  return arr;
}

std::expected<std::optional<std::vector<ToolCall>>, std::string> tool_calls_from_json(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<ToolCall>>{};
  if (!value.is_array()) return std::unexpected("invalid type: expected a list of tool calls");
  std::vector<ToolCall> calls;
  calls.reserve(value.size());
  for (const auto& v : value) {
    auto c = ToolCall::from_json(v);
    if (!c) return std::unexpected(c.error());
    calls.push_back(std::move(*c));
  }
  return std::optional<std::vector<ToolCall>>(std::move(calls));
}

// ---- Usage ----

OrderedJson Usage::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  return j;
}

std::expected<Usage, std::string> Usage::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a usage object");
  Usage u;
  for (auto [key, slot] : {std::pair{"input_tokens", &u.input_tokens}, std::pair{"output_tokens", &u.output_tokens}}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    // 7.5 fails the first test, -1 the second and 4294967296 the third. The sign is tested before
    // the conversion to uint64_t, which would turn -1 into a huge number. Unlike count(), an
    // excessive value is an error here and is not clamped.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        it->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return std::unexpected(std::string("invalid value for `") + key + "`: expected u32");
    *slot = it->get<uint32_t>();
  }
  return u;
}

// ---- ChatMessage and ChatRequest ----

ChatMessage ChatMessage::assistant(std::string content, std::vector<ToolCall> calls) {
  ChatMessage m{Role::Assistant, std::move(content), {}, {}};
  // An empty list stays unset, so to_wire() leaves "tool_calls" out instead of sending [].
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

Json ChatMessage::to_wire() const {
  Json j = Json::object();
  j["role"] = std::string(to_string(role));
  j["content"] = content;
  if (role == Role::Assistant && tool_calls) {
    Json calls = Json::array();
    for (const auto& c : *tool_calls)
      calls.push_back(Json{{"id", c.id},
                           {"type", "function"},
                           {"function", Json{{"name", c.name}, {"arguments", c.wire_arguments()}}}});
    j["tool_calls"] = std::move(calls);
  }
  if (role == Role::Tool) j["tool_call_id"] = tool_call_id.value_or("");
  return j;
}

Json ChatRequest::to_wire(bool include_usage) const {
  Json j = Json::object();
  j["model"] = model;
  Json msgs = Json::array();
  for (const auto& m : messages) msgs.push_back(m.to_wire());
  j["messages"] = std::move(msgs);
  j["stream"] = true;
  // Optional, because some servers refuse this field; OpenAiClient::stream() then repeats the
  // request with include_usage false.
  if (include_usage) j["stream_options"] = Json{{"include_usage", true}};
  if (!tools.empty()) {
    Json t = Json::array();
    for (const auto& schema : tools) t.push_back(schema.to_wire());
    j["tools"] = std::move(t);
  }
  if (temperature) j["temperature"] = sampling_number(*temperature);
  if (max_tokens) j["max_tokens"] = *max_tokens;
  if (top_p) j["top_p"] = sampling_number(*top_p);
  if (top_k) j["top_k"] = *top_k;
  if (reasoning_effort) j["reasoning_effort"] = std::string(to_string(*reasoning_effort));
  Json kwargs = Json::object();
  if (reasoning_strength) kwargs["reasoning_strength"] = *reasoning_strength;
  // A chosen reasoning_effort takes precedence: enable_thinking is then not sent, even if it is
  // set.
  if (enable_thinking && !reasoning_effort) kwargs["enable_thinking"] = *enable_thinking;
  if (!kwargs.empty()) j["chat_template_kwargs"] = std::move(kwargs);
  return j;
}

Json ChatRequest::to_wire_logprobs(uint32_t top) const {
  // The fields below are set after to_wire() so that they replace the request's own values: a
  // max_tokens of 500 becomes 1, since only the first token's alternatives are wanted.
  // stream_options is left out because this reply is not streamed.
  Json j = to_wire(false);
  j["stream"] = false;
  j["max_tokens"] = 1;
  j["temperature"] = 0.0;
  j["logprobs"] = true;
  j["top_logprobs"] = top;
  return j;
}

// ---- stream parsing ----

std::optional<FinishReason> parse_finish_reason(const Json& value) {
  // Chunks before the last usually carry null here, which means no reason yet; an unknown string
  // is different and gives Other.
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "stop" || s == "end_turn") return FinishReason::Stop;
  if (s == "tool_calls" || s == "function_call") return FinishReason::ToolCalls;
  if (s == "length") return FinishReason::Length;
  return FinishReason::Other;
}

std::string LlmError::display() const {
  switch (kind) {
    case Kind::Request:
      return "request failed: " + message;
    case Kind::Http:
      return "HTTP " + std::to_string(status) + ": " + message;
    case Kind::Stream:
      return "stream error: " + message;
    case Kind::ContextExceeded:
      return "the prompt exceeds the model's context window: " + message;
    case Kind::Cancelled:
      return "cancelled";
  }
  return message;
}

// Adds one piece of the call at `index`, creating the entry on first sight. An id or name replaces
// the stored one and an absent one leaves it alone, while arguments are appended: the pieces {"a"
// and :1} build up {"a":1}.
void ToolCallAccumulator::push(uint64_t index, std::optional<std::string_view> id,
                               std::optional<std::string_view> name, std::optional<std::string_view> arguments) {
  auto& e = entries_[index];
  if (id) e.id = *id;
  if (name) e.name = *name;
  if (arguments) e.arguments += *arguments;
}

std::vector<ToolCall> ToolCallAccumulator::finish() && {
  std::vector<ToolCall> out;
  out.reserve(entries_.size());
  for (auto& [index, e] : entries_) {
    ToolCall call{std::move(e.id), std::move(e.name), Json::object()};
    // Blank arguments leave the empty object, so a call without parameters still has one.
    if (e.arguments.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
      auto parsed = korvelith_core::json::parse(e.arguments);
      // Text that is not valid JSON, such as a call cut off midway, is kept as a JSON string and
      // not dropped.
      call.arguments = parsed ? std::move(*parsed) : Json(std::move(e.arguments));
    }
    out.push_back(std::move(call));
  }
  entries_.clear();
  return out;
}

bool is_context_exceeded(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view needle : {"exceed_context_size", "context_length_exceeded", "exceeds the available context",
                                  "maximum context length"})
    if (lower.find(needle) != std::string::npos) return true;
  // Here both parts are needed, in either order: "request exceeds the context size" matches, while
  // "context size is 4096" does not.
  return lower.find("context size") != std::string::npos && lower.find("exceed") != std::string::npos;
}

std::expected<ChunkEvents, LlmError> parse_chunk(const Json& chunk, ToolCallAccumulator& calls) {
  if (const Json* error = member(chunk, "error")) {
    // The error may be an object with a "message" or something else, such as a bare string; the
    // latter is reported as its JSON text.
    const std::string* m = string_member(*error, "message");
    std::string message = m ? *m : korvelith_core::json::dump(*error);
    if (is_context_exceeded(message)) return std::unexpected(LlmError::context_exceeded(std::move(message)));
    return std::unexpected(LlmError::stream(std::move(message)));
  }
  ChunkEvents ev;
  const Json* choices = member(chunk, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = (*choices)[0];
    if (const Json* delta = member(choice, "delta")) {
      if (const std::string* c = string_member(*delta, "content"); c && !c->empty()) ev.content = *c;
      // "reasoning" is read only when "reasoning_content" is not a string, so a chunk carrying
      // both does not report its reasoning twice.
      if (const std::string* r = string_member(*delta, "reasoning_content")) {
        if (!r->empty()) ev.reasoning = *r;
      } else if (const std::string* r2 = string_member(*delta, "reasoning"); r2 && !r2->empty()) {
        ev.reasoning = *r2;
      }
      if (const Json* tc = member(*delta, "tool_calls"); tc && tc->is_array()) {
        for (const auto& el : *tc) {
          // A piece with a missing, negative or non-integer index counts as call 0.
          uint64_t index = 0;
          if (const Json* i = member(el, "index");
              i && i->is_number_integer() && (i->is_number_unsigned() || i->get<int64_t>() >= 0))
            index = i->get<uint64_t>();
          // The views point into `chunk` and are needed only during push(), which copies them.
          auto opt = [](const std::string* s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
          };
          const Json* fn = member(el, "function");
          calls.push(index, opt(string_member(el, "id")), opt(fn ? string_member(*fn, "name") : nullptr),
                     opt(fn ? string_member(*fn, "arguments") : nullptr));
        }
      }
    }
    if (const Json* fr = member(choice, "finish_reason")) ev.finish = parse_finish_reason(*fr);
  }
  // Usage is read whether or not there are choices, since it can arrive in a chunk whose list is
  // empty.
  const Json* usage = member(chunk, "usage");
  auto read_usage = [&](const Json& obj, const char* in, const char* out) -> std::optional<Usage> {
    auto a = count(obj, in);
    auto b = count(obj, out);
    if (!a || !b) return std::nullopt;
    return Usage{*a, *b};
  };
  // "timings" is consulted only when "usage" is not an object, which includes a null. In either
  // place both counts must be present, or no usage is reported.
  if (usage && usage->is_object()) {
    ev.usage = read_usage(*usage, "prompt_tokens", "completion_tokens");
  } else if (const Json* timings = member(chunk, "timings"); timings && timings->is_object()) {
    ev.usage = read_usage(*timings, "prompt_n", "predicted_n");
  }
  return ev;
}

// ---- log-probabilities ----

std::optional<TokenLogprob> read_token_logprob(const Json& element) {
  const std::string* token = string_member(element, "token");
  if (!token) return std::nullopt;
  const Json* lp = member(element, "logprob");
  if (lp && lp->is_number()) return TokenLogprob{*token, static_cast<float>(lp->get<double>())};
  const Json* p = member(element, "prob");
  if (p && p->is_number()) {
    // Raised to the smallest normal double because log(0) is minus infinity: a probability of 0
    // gives about -708.4, and 0.5 gives about -0.693.
    const double prob = std::max(p->get<double>(), std::numeric_limits<double>::min());
    return TokenLogprob{*token, static_cast<float>(std::log(prob))};
  }
  return std::nullopt;
}

std::optional<std::vector<TokenLogprob>> parse_first_token_logprobs(const Json& reply) {
  using Ptr = Json::json_pointer;
  // A path that cannot be followed, by absence or by an exception, gives null.
  auto at = [&](const char* ptr) -> const Json* {
    try {
      Ptr p(ptr);
      return reply.contains(p) ? &reply.at(p) : nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  const Json* a = at("/choices/0/logprobs/content/0");
  const Json* b = at("/completion_probabilities/0");
  if (!a && !b) return std::nullopt;
  // Tried in order of preference, `a` before `b` and "top_logprobs" before "top_probs". The first
  // list with at least one readable entry wins; an empty list, or one whose entries are all
  // unreadable, passes the turn to the next.
  for (auto [container, key] : {std::pair{a, "top_logprobs"}, std::pair{a, "top_probs"},
                                std::pair{b, "top_logprobs"}, std::pair{b, "top_probs"}}) {
    if (!container) continue;
    const Json* list = member(*container, key);
    if (!list || !list->is_array()) continue;
    std::vector<TokenLogprob> out;
    for (const auto& el : *list)
      if (auto t = read_token_logprob(el)) out.push_back(std::move(*t));
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

}  // namespace korvelith_agent::oai
