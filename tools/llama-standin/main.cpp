// llama-standin: answers like llama-server on 127.0.0.1, failing in the ways a test asks
// for through environment variables. It takes llama-server's command line and reads only
// --host, --port and -m; everything else is accepted and ignored.
//
//   KORVELITH_STANDIN_ARGS_FILE     write the arguments received there, one a line
//   KORVELITH_STANDIN_LISTEN_DELAY_MS  wait this long before listening
//   KORVELITH_STANDIN_LOAD_MS       /health answers 503 for this long after listening, then
//                                   200 (default 0); "never": it never turns healthy
//   KORVELITH_STANDIN_GROW_MB       while loading, touch this much memory step by step, so
//                                   the resident size rises as with a real model
//   KORVELITH_STANDIN_EXIT_AFTER_MS exit this long after starting (dies while loading when
//                                   shorter than the load), with
//   KORVELITH_STANDIN_EXIT_CODE     this status (default 1)
//   KORVELITH_STANDIN_HEALTH_DELAY_MS  answer every /health this much later
//   KORVELITH_STANDIN_PROPS         "ok" (default), "fail" (HTTP 500), "invalid" (not JSON),
//                                   "no-n-ctx" (without default_generation_settings.n_ctx)
//   KORVELITH_STANDIN_CHAT_TEMPLATE the template /props reports
//   KORVELITH_STANDIN_N_CTX         the context size /props reports (default 4096)
//   KORVELITH_STANDIN_EFFORT_LEVELS comma-separated reasoning_effort values that the
//                                   template knows: /apply-template renders them into
//                                   the prompt and renders any other value as none, and
//                                   /props lists them in chat_template_caps, as
//                                   llama-server does
//   KORVELITH_STANDIN_EFFORT_CAPS   "none": /props has no reasoning_effort_levels, as on
//                                   older servers
//   KORVELITH_STANDIN_STALL_STREAM  "1": a streamed chat completion sends one chunk, then
//                                   nothing until the connection or the process ends
//   KORVELITH_STANDIN_ANSWER_DELAY_MS  wait this long before a whole (not streamed)
//                                   completion answers
//   KORVELITH_STANDIN_HEADERS_FILE  append each request but /health there: a line
//                                   "METHOD target", a line "name: value" per header as
//                                   received, a line "body: " with the body, then an empty line
//   KORVELITH_STANDIN_FAIL_ONCE_FILE  when this file exists at start, remove it and exit
//                                   with status 1 before listening (a start that fails once)

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  std::string model;
  bool never_healthy = false;
  long load_ms = 0;
  long health_delay_ms = 0;
  long answer_delay_ms = 0;
  std::string props = "ok";
  std::string chat_template =
      "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n"
      "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
  long n_ctx = 4096;
  std::set<std::string> effort_levels;
  bool effort_caps = true;
  bool stall_stream = false;
};

Settings settings;
Clock::time_point listening_since;
std::atomic<bool> loaded{false};

bool healthy() {
  if (settings.never_healthy) return false;
  return loaded.load() && Clock::now() - listening_since >= std::chrono::milliseconds(settings.load_ms);
}

http::response<http::string_body> json_reply(const http::request<http::string_body>& req, http::status status,
                                             const std::string& body, const char* type = "application/json") {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = body;
  res.prepare_payload();
  return res;
}

std::string prompt_for(const Json& messages, const std::string& effort) {
  std::string out;
  if (messages.is_array())
    for (const auto& m : messages)
      out += "<|im_start|>" + m.value("role", std::string()) + "\n" + m.value("content", std::string()) + "<|im_end|>\n";
  if (!effort.empty()) out += "<|effort|>" + effort + "\n";
  return out + "<|im_start|>assistant\n";
}

Json chat_chunk(const std::string& content, bool last) {
  Json delta = last ? Json::object() : Json{{"content", content}};
  return {{"object", "chat.completion.chunk"},
          {"model", settings.model},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", last ? Json("stop") : Json()}}})}};
}

void record_headers(const http::request<http::string_body>& req) {
  static std::mutex mutex;
  static const std::string file = env("KORVELITH_STANDIN_HEADERS_FILE");
  if (file.empty()) return;
  std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
  for (const auto& field : req) text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
  text += "body: " + req.body() + "\n\n";
  std::lock_guard lock(mutex);
  std::ofstream(file, std::ios::app) << text;
}

// False when the connection should end.
bool serve_one(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) return false;
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/health") record_headers(req);

  if (path == "/health") {
    if (settings.health_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.health_delay_ms));
    auto res = healthy() ? json_reply(req, http::status::ok, R"({"status":"ok"})")
                         : json_reply(req, http::status::service_unavailable,
                                      R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    http::write(socket, res, ec);
    return !ec && req.keep_alive();
  }
  if (!healthy()) {
    auto res = json_reply(req, http::status::service_unavailable,
                          R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    http::write(socket, res, ec);
    return !ec && req.keep_alive();
  }

  http::response<http::string_body> res;
  if (path == "/props") {
    Json props = {{"chat_template", settings.chat_template}, {"model_path", settings.model}};
    if (settings.props != "no-n-ctx") props["default_generation_settings"] = {{"n_ctx", settings.n_ctx}};
    if (settings.effort_caps) {
      Json levels = Json::array();
      for (const char* level : {"low", "medium", "high", "xhigh"})
        if (settings.effort_levels.count(level)) levels.push_back(level);
      props["chat_template_caps"] = {{"supports_reasoning_effort", !levels.empty()}, {"reasoning_effort_levels", levels}};
    }
    if (settings.props == "fail") res = json_reply(req, http::status::internal_server_error, R"({"error":"props"})");
    else if (settings.props == "invalid") res = json_reply(req, http::status::ok, "{not json", "text/plain");
    else res = json_reply(req, http::status::ok, props.dump());
  } else if (path == "/apply-template" && req.method() == http::verb::post) {
    Json body = Json::parse(req.body(), nullptr, false);
    std::string effort;
    if (body.is_object() && body.contains("reasoning_effort") && body["reasoning_effort"].is_string())
      effort = body["reasoning_effort"].get<std::string>();
    if (!settings.effort_levels.count(effort)) effort.clear();
    res = json_reply(req, http::status::ok,
                     Json{{"prompt", prompt_for(body.is_object() ? body.value("messages", Json()) : Json(), effort)}}
                         .dump());
  } else if (path == "/tokenize" && req.method() == http::verb::post) {
    Json body = Json::parse(req.body(), nullptr, false);
    Json tokens = Json::array();
    if (body.is_object() && body["content"].is_string())
      for (unsigned char c : body["content"].get<std::string>()) tokens.push_back(c);
    res = json_reply(req, http::status::ok, Json{{"tokens", tokens}}.dump());
  } else if (path == "/v1/models") {
    res = json_reply(req, http::status::ok,
                     Json{{"object", "list"}, {"data", Json::array({{{"id", settings.model}, {"object", "model"}}})}}.dump());
  } else if (path == "/v1/embeddings" && req.method() == http::verb::post) {
    res = json_reply(req, http::status::ok,
                     Json{{"object", "list"},
                          {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", {0.5, -0.5, 0.25}}}})}}
                         .dump());
  } else if ((path == "/v1/chat/completions" || path == "/v1/completions" || path == "/completion") &&
             req.method() == http::verb::post) {
    Json body = Json::parse(req.body(), nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    if (!stream) {
      if (settings.answer_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.answer_delay_ms));
      Json answer = {{"object", "chat.completion"},
                     {"model", settings.model},
                     {"choices", Json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", "stand-in answer"}}},
                                               {"finish_reason", "stop"}}})}};
      res = json_reply(req, http::status::ok, answer.dump());
    } else {
      // Written by hand: the body is sent in pieces as a real stream is.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      for (const char* piece : {"stand-in", " answer"}) {
        std::string event = "data: " + chat_chunk(piece, false).dump() + "\n\n";
        asio::write(socket, asio::buffer(event), ec);
        if (ec) return false;
        if (settings.stall_stream) {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
      }
      std::string tail = "data: " + chat_chunk("", true).dump() + "\n\ndata: [DONE]\n\n";
      asio::write(socket, asio::buffer(tail), ec);
      return false;
    }
  } else {
    res = json_reply(req, http::status::not_found, R"({"error":{"code":404,"message":"File Not Found"}})");
  }
  http::write(socket, res, ec);
  return !ec && req.keep_alive();
}

void serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  while (serve_one(socket, buffer)) {
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Touches memory page by page over the load time, so a resident-size sampler sees a
// load in progress.
void grow(long mb, long over_ms) {
  const size_t total = static_cast<size_t>(mb) << 20;
  auto* block = static_cast<char*>(std::malloc(total));
  if (!block) return;
  const size_t step = 1 << 20;
  const long steps = std::max<long>(1, mb);
  for (size_t done = 0; done < total; done += step) {
    std::memset(block + done, 1, std::min(step, total - done));
    if (over_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(over_ms / steps));
  }
  // Kept for the life of the process, as a loaded model is.
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {  // as llama-server prints it
    std::fprintf(stderr, "version: 0 (standin)\nbuilt with the llama-standin\n");
    return 0;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") settings.host = args[i + 1];
    else if (args[i] == "--port") settings.port = static_cast<unsigned short>(std::stoul(args[i + 1]));
    else if (args[i] == "-m") settings.model = args[i + 1];
  }
  if (auto file = env("KORVELITH_STANDIN_ARGS_FILE"); !file.empty()) {
    std::ofstream out(file + ".tmp");
    for (const auto& a : args) out << a << '\n';
    out.close();
    std::rename((file + ".tmp").c_str(), file.c_str());
  }
  const std::string load = env("KORVELITH_STANDIN_LOAD_MS");
  settings.never_healthy = load == "never";
  settings.load_ms = settings.never_healthy ? 0 : env_ms("KORVELITH_STANDIN_LOAD_MS", 0);
  settings.health_delay_ms = env_ms("KORVELITH_STANDIN_HEALTH_DELAY_MS", 0);
  settings.answer_delay_ms = env_ms("KORVELITH_STANDIN_ANSWER_DELAY_MS", 0);
  settings.props = env("KORVELITH_STANDIN_PROPS", "ok");
  settings.chat_template = env("KORVELITH_STANDIN_CHAT_TEMPLATE", settings.chat_template);
  settings.n_ctx = env_ms("KORVELITH_STANDIN_N_CTX", settings.n_ctx);
  settings.stall_stream = env("KORVELITH_STANDIN_STALL_STREAM") == "1";
  settings.effort_caps = env("KORVELITH_STANDIN_EFFORT_CAPS") != "none";
  {
    std::stringstream levels(env("KORVELITH_STANDIN_EFFORT_LEVELS"));
    for (std::string level; std::getline(levels, level, ',');)
      if (!level.empty()) settings.effort_levels.insert(level);
  }
  say("llama-standin: loading model '" + settings.model + "'");
  if (auto once = env("KORVELITH_STANDIN_FAIL_ONCE_FILE"); !once.empty() && std::remove(once.c_str()) == 0) {
    say("llama-standin: failing this start once");
    return 1;
  }

  if (long exit_after = env_ms("KORVELITH_STANDIN_EXIT_AFTER_MS", -1); exit_after >= 0) {
    const int code = static_cast<int>(env_ms("KORVELITH_STANDIN_EXIT_CODE", 1));
    std::thread([exit_after, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      say("llama-standin: exiting with status " + std::to_string(code));
      std::_Exit(code);
    }).detach();
  }
  if (long delay = env_ms("KORVELITH_STANDIN_LISTEN_DELAY_MS", 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(settings.host), settings.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    say(std::string("llama-standin: cannot listen: ") + e.what());
    return 1;
  }
  listening_since = Clock::now();
  say("llama-standin: listening on " + settings.host + ":" + std::to_string(settings.port));
  std::thread([] {
    if (long mb = env_ms("KORVELITH_STANDIN_GROW_MB", 0); mb > 0) grow(mb, settings.load_ms);
    loaded = true;
  }).detach();

  for (;;) {
    beast::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
