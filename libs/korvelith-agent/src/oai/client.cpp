// asio recycles coroutine frames through its own operator new/delete pair, which GCC 12
// cannot match up and reports as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvelith_agent/oai.hpp"
#include "oai/stream.hpp"

namespace korvelith_agent::oai {

namespace rt = korvelith_core::rt;
namespace http = korvelith_core::http;

namespace {

class StreamBody : public detail::BodySource {
 public:
  explicit StreamBody(http::BodyStream& stream) : stream_(stream) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await stream_.next();
    if (!piece) co_return std::unexpected(piece.error().message);
    co_return std::move(*piece);
  }

 private:
  http::BodyStream& stream_;
};

// The rest of the body, cut at `cap` bytes; what cannot be read ends it (an unreadable
// error body counts as what arrived, possibly nothing).
rt::Task<std::string> read_capped(http::BodyStream& stream, size_t cap) {
  std::string out;
  while (out.size() < cap) {
    auto piece = co_await stream.next();
    if (!piece || !*piece) break;
    const std::string& p = **piece;
    out.append(p, 0, std::min(p.size(), cap - out.size()));
  }
  co_return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

LlmError error_reply(long status, std::string body) {
  if (status == 400 && is_context_exceeded(body)) return LlmError::context_exceeded(std::move(body));
  return LlmError::http(static_cast<uint16_t>(status), std::move(body));
}

}  // namespace

std::string completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::shared_ptr<OpenAiClient> OpenAiClient::make_default() {
  auto client = std::make_shared<OpenAiClient>();
  auto& o = client->options_;
  // No connect limit of its own: the wait for a connection is a wait for bytes too.
  o.connect_timeout = std::chrono::seconds(180);
  o.low_speed_time = std::chrono::seconds(180);
  o.low_speed_bytes = 1;
  o.timeout.reset();
  // A model server is spoken to directly and without naming the client, local or remote.
  o.use_proxy = false;
  o.send_user_agent = false;
  // A reply streams for as long as the model writes; the stream reader caps each line
  // and whole answers are capped where they are gathered.
  o.max_body_bytes.reset();
  return client;
}

rt::Task<std::expected<http::BodyStream, LlmError>> OpenAiClient::post(const host::LlmEndpoint& endpoint,
                                                                      const Json& body,
                                                                      korvelith_core::CancelToken cancel) {
  http::Headers headers{{"Content-Type", "application/json"}};
  // Presence alone decides: an empty key is still sent.
  if (endpoint.key) headers.emplace_back("Authorization", http::bearer_value(endpoint.key->view()));
  http::Request request("POST", completions_url(endpoint.base_url), std::move(headers),
                        korvelith_core::json::dump(body));
  http::Options options = options_;
  auto response = co_await http::open_stream(std::move(request), std::move(options), cancel);
  if (!response) {
    if (response.error().kind == http::Error::Kind::Cancelled) co_return std::unexpected(LlmError::cancelled());
    co_return std::unexpected(LlmError::request(response.error().message));
  }
  co_return std::move(*response);
}

rt::Task<std::expected<void, LlmError>> OpenAiClient::stream(host::LlmEndpoint endpoint, ChatRequest request,
                                                             korvelith_core::Channel<StreamEvent> events,
                                                             korvelith_core::CancelToken cancel) {
  const Json with_usage = request.to_wire(true);
  auto first = co_await post(endpoint, with_usage, cancel);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::optional<http::BodyStream> response(std::move(*first));
  if (response->status() == 400) {
    // Some servers refuse stream_options: ask once more without it.
    response.reset();
    const Json without_usage = request.to_wire(false);
    auto second = co_await post(endpoint, without_usage, cancel);
    if (!second) co_return std::unexpected(std::move(second.error()));
    response.emplace(std::move(*second));
  }
  const long status = response->status();
  if (!success(status)) {
    std::string body = co_await read_capped(*response, kMaxErrorBodyBytes);
    co_return std::unexpected(error_reply(status, std::move(body)));
  }
  StreamBody body(*response);
  co_return co_await detail::read_stream(body, std::move(events), std::move(cancel));
}

rt::Task<std::expected<std::vector<TokenLogprob>, LlmError>> OpenAiClient::first_token_logprobs(
    host::LlmEndpoint endpoint, ChatRequest request, uint32_t top, korvelith_core::CancelToken cancel) {
  const Json body = request.to_wire_logprobs(top);
  auto response = co_await post(endpoint, body, cancel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const long status = response->status();
  if (!success(status)) {
    std::string text = co_await read_capped(*response, kMaxErrorBodyBytes);
    co_return std::unexpected(error_reply(status, std::move(text)));
  }
  std::string text;
  for (;;) {
    auto piece = co_await response->next();
    if (!piece) {
      if (cancel.is_cancelled() || piece.error().kind == http::Error::Kind::Cancelled)
        co_return std::unexpected(LlmError::cancelled());
      co_return std::unexpected(LlmError::request(piece.error().message));
    }
    if (!*piece) break;
    text += **piece;
    if (text.size() > kMaxReplyBytes)
      co_return std::unexpected(LlmError::request("the server's answer is larger than " +
                                                  std::to_string(kMaxReplyBytes) + " bytes"));
  }
  auto json = korvelith_core::json::parse(text);
  if (!json) co_return std::unexpected(LlmError::request("the server's answer is not JSON: " + json.error().message));
  auto alternatives = parse_first_token_logprobs(*json);
  if (!alternatives)
    co_return std::unexpected(
        LlmError::request("the server returned no token probabilities (it may not support `logprobs`)"));
  co_return std::move(*alternatives);
}

}  // namespace korvelith_agent::oai
