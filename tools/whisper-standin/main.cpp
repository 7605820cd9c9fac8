// whisper-standin: answers like whisper-server on 127.0.0.1. It takes whisper-server's
// command line and reads -m, --host and --port; the rest is accepted and ignored.
//
// A model that cannot be read ends it as it ends the real server: one line and status 3.
// POST /inference parses the multipart form and answers from "<model>.reply.json" when
// that file exists:
//   an object without "status": sent verbatim as the verbose_json reply;
//   {"status": N, "body": text or JSON, "delay_ms": N, "exit": true}: a scripted answer,
//   sent after the delay; with "exit" the process exits mid-request, answering nothing;
//   a list of such replies: one request each, in order, the last one for all that follow
//   (the file keeps the replies not yet used).
// Without the file: one segment spanning the uploaded WAV, holding one word.
//
//   KORVELITH_STANDIN_ARGS_FILE        write the arguments there, one a line, then append
//                                      "field NAME=VALUE" or "file NAME FILENAME TYPE BYTES"
//                                      for each form field of each request
//   KORVELITH_STANDIN_LISTEN_DELAY_MS  wait this long (after reading the model) before
//                                      listening, as a real server loading a large model

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "standin/standin.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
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

using standin::record;
using standin::say;

std::string model;

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string content;
};

std::string header_param(const std::string& headers, const std::string& key) {
  const std::string needle = key + "=\"";
  auto at = headers.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  return headers.substr(at, headers.find('"', at) - at);
}

// The parts of a multipart/form-data body; nothing when it is not one.
std::optional<std::vector<FormPart>> parse_form(const std::string& content_type, const std::string& body) {
  const auto b = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return std::nullopt;
  const std::string delimiter = "--" + content_type.substr(b + 9);
  std::vector<FormPart> parts;
  auto pos = body.find(delimiter);
  if (pos == std::string::npos) return std::nullopt;
  for (;;) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    const std::string headers = body.substr(pos, head_end - pos);
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    FormPart part;
    part.name = header_param(headers, "name");
    if (headers.find("filename=\"") != std::string::npos) part.file_name = header_param(headers, "filename");
    if (auto t = headers.find("Content-Type: "); t != std::string::npos)
      part.content_type = headers.substr(t + 14, headers.find("\r\n", t) - t - 14);
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

// Seconds of audio in a 16-bit PCM WAV upload (0 when it is not one).
double wav_seconds(const std::string& wav) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return 0;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  const std::uint32_t byte_rate = u32(28);
  return byte_rate ? static_cast<double>(wav.size() - 44) / byte_rate : 0;
}

http::response<http::string_body> reply(unsigned version, http::status status, std::string body,
                                        const char* type = "application/json") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "whisper.cpp");
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// What the model's reply file scripts for this request, or nothing.
std::optional<Json> scripted() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string path = model + ".reply.json";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str(), nullptr, false);
  if (!script.is_array() || script.empty()) return script;
  Json next = script.front();
  if (script.size() > 1) {
    script.erase(script.begin());
    std::ofstream(path, std::ios::trunc) << script.dump();
  }
  return next;
}

std::optional<http::response<http::string_body>> inference(const http::request<http::string_body>& req) {
  auto form = parse_form(std::string(req[http::field::content_type]), req.body());
  if (!form) return reply(req.version(), http::status::bad_request, "Invalid request", "text/plain");
  const FormPart* file = nullptr;
  for (const auto& p : *form) {
    if (p.file_name) {
      record("file " + p.name + " " + *p.file_name + " " + p.content_type + " " + std::to_string(p.content.size()));
      if (p.name == "file") file = &p;
    } else {
      record("field " + p.name + "=" + p.content);
    }
  }
  if (!file)
    return reply(req.version(), http::status::bad_request, R"({"error":"no 'file' field in the request"})");
  if (auto script = scripted()) {
    if (script->is_object() && script->contains("status")) {
      if (auto d = script->value("delay_ms", 0); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      if (script->value("exit", false)) {
        say("whisper-standin: exiting in the middle of a request");
        std::_Exit(1);
      }
      const Json& body = (*script)["body"];
      return reply(req.version(), static_cast<http::status>(script->value("status", 200)),
                   body.is_string() ? body.get<std::string>() : body.dump());
    }
    return reply(req.version(), http::status::ok, script->dump());
  }
  const double seconds = wav_seconds(file->content);
  Json word = {{"word", " hello"}, {"start", 0.0}, {"end", seconds}, {"probability", 0.9}};
  Json segment = {{"id", 0},           {"text", " hello"},        {"start", 0.0},
                  {"end", seconds},    {"tokens", {50364}},       {"words", Json::array({word})},
                  {"temperature", 0.0}, {"avg_logprob", -0.2},    {"no_speech_prob", 0.01}};
  Json body = {{"task", "transcribe"}, {"language", "english"}, {"duration", seconds},
               {"text", " hello"},     {"segments", Json::array({segment})}};
  return reply(req.version(), http::status::ok, body.dump());
}

void serve(tcp::socket socket) {
  standin::serve_requests(socket, 1u << 30, [](tcp::socket&, const standin::Request& req, standin::Response& res) {
    if (req.method() == http::verb::post && req.target() == "/inference") {
      res = *inference(req);
    } else {
      res = reply(req.version(), http::status::not_found, "File Not Found (" + std::string(req.target()) + ")",
                  "text/plain");
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
    else if (args[i] == "--port") port = static_cast<unsigned short>(std::stoul(args[i + 1]));
    else if (args[i] == "-m" || args[i] == "--model") model = args[i + 1];
  }
  standin::write_args(args);
  if (!std::ifstream(model, std::ios::binary)) {
    say("error: failed to initialize whisper context");
    return 3;
  }
  standin::wait_before_listening();
  return standin::serve_forever(host, port, "couldn't bind to server socket: ", [&] {
    std::printf("\nwhisper server listening at http://%s:%d\n\n", host.c_str(), port);
    std::fflush(stdout);
  }, serve);
}
