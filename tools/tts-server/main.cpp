// tts-server: the Kokoro engine's speech server on loopback.
//
//   tts-server --model-dir DIR --host H --port P
//
// POST /speak {"text", "voice", "speed"} answers one 16-bit mono WAV file. The voice is an
// index into the catalogue's Kokoro voices; its key picks an espeak-ng voice (the first
// letter the language, the second the female or male variant). The speed scales the
// speaking rate, within 0.5 to 2. espeak-ng reads its data from DIR/espeak-ng-data when
// the model folder has one, else from the system's.
//
// A body that is not a JSON object, a voice that is not an index of the catalogue or an
// empty text gets 400 with a text body.
//
// Anything on the machine can connect to a loopback port, so what a caller can make the
// server hold is bounded: connections are served on a fixed, small set of threads (one
// more speaks, one text at a time), at most kMaxConnections are open at once (more are
// closed as they come), a request must arrive within kRequestTimeLimit of the connection
// or of the previous reply, and a reply must be taken within kReplyTimeLimit.

#include <espeak-ng/speak_lib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/voices.hpp"
#include "standin/standin.hpp"  // say() and listen_on()

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using korvelith_speech::engines::TtsEngine;

constexpr double kMinSpeed = 0.5, kMaxSpeed = 2.0;
constexpr int kBaseRate = 175;  // espeak-ng's own words a minute
constexpr std::size_t kMaxBody = 1u << 20;
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kConnectionThreads = 2;  // the main thread and one more
constexpr auto kRequestTimeLimit = std::chrono::seconds(10);
constexpr auto kReplyTimeLimit = std::chrono::seconds(60);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string g_data_parent;  // the folder holding espeak-ng-data, or empty for the system's

// The espeak-ng voice of a Kokoro key: "af_heart" is American English, female.
std::string espeak_voice(std::string_view key) {
  std::string language = "en-us";
  switch (key.empty() ? 'a' : key[0]) {
    case 'b': language = "en-gb"; break;
    case 'e': language = "es"; break;
    case 'f': language = "fr"; break;
    case 'h': language = "hi"; break;
    case 'i': language = "it"; break;
    case 'j': language = "ja"; break;
    case 'p': language = "pt-br"; break;
    case 'z': language = "cmn"; break;
    default: break;
  }
  return language;
}

std::string variant_of(std::string_view key) { return key.size() > 1 && key[1] == 'm' ? "+m3" : "+f3"; }

std::mutex g_espeak;  // espeak-ng keeps one global synthesiser
int g_rate = 0;
std::vector<std::int16_t>* g_sink = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + count);
  return 0;
}

std::expected<std::string, std::string> speak(const std::string& text, const std::string& key, double speed) {
  std::lock_guard lock(g_espeak);
  if (g_rate <= 0) {
    g_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, g_data_parent.empty() ? nullptr : g_data_parent.c_str(),
                               espeakINITIALIZE_DONT_EXIT);
    if (g_rate <= 0) return std::unexpected("espeak-ng could not start");
    espeak_SetSynthCallback(collect);
  }
  const std::string language = espeak_voice(key);
  // A language without the variant, then English, when the data lacks what was asked for.
  if (espeak_SetVoiceByName((language + variant_of(key)).c_str()) != EE_OK &&
      espeak_SetVoiceByName(language.c_str()) != EE_OK && espeak_SetVoiceByName("en") != EE_OK)
    return std::unexpected("espeak-ng has no voice for " + language);
  espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(kBaseRate * std::clamp(speed, kMinSpeed, kMaxSpeed))),
                      0);
  std::vector<std::int16_t> samples;
  g_sink = &samples;
  const auto status =
      espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  espeak_Synchronize();
  g_sink = nullptr;
  if (status != EE_OK) return std::unexpected("espeak-ng could not speak the text");
  auto wav = korvelith_speech::audio::encode_wav_i16(samples, static_cast<std::uint32_t>(g_rate));
  if (!wav) return std::unexpected(wav.error());
  return std::move(*wav);
}

http::response<http::string_body> reply(unsigned version, http::status status, std::string body, const char* type) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> text_reply(unsigned version, http::status status, std::string body) {
  return reply(version, status, std::move(body), "text/plain; charset=utf-8");
}

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
  const unsigned v = req.version();
  const std::string target(req.target());
  if (target.substr(0, target.find('?')) != "/speak") return text_reply(v, http::status::not_found, "not found");
  if (req.method() != http::verb::post) return text_reply(v, http::status::method_not_allowed, "use POST");

  const Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return text_reply(v, http::status::bad_request, "the body must be a JSON object");
  auto text = body.find("text");
  if (text == body.end() || !text->is_string()) return text_reply(v, http::status::bad_request, "text must be a string");
  const std::string spoken = text->get<std::string>();
  if (spoken.find_first_not_of(" \t\r\n") == std::string::npos)
    return text_reply(v, http::status::bad_request, "nothing to speak");

  const auto& voices = korvelith_speech::voices::for_engine(TtsEngine::Kokoro).voices;
  auto voice = body.find("voice");
  const korvelith_speech::voices::Voice* chosen = nullptr;
  if (voice != body.end() && voice->is_number_integer()) {
    const auto index = voice->get<std::int64_t>();
    for (const auto& candidate : voices)
      if (static_cast<std::int64_t>(candidate.id) == index) chosen = &candidate;
  }
  if (!chosen)
    return text_reply(v, http::status::bad_request,
                      "voice must be an index from 0 to " + std::to_string(voices.size() - 1));

  double speed = 1.0;  // a missing or null speed (the manager's form of a speed that is not finite)
  if (auto s = body.find("speed"); s != body.end() && s->is_number() && std::isfinite(s->get<double>()))
    speed = s->get<double>();

  auto wav = speak(spoken, chosen->key, speed);
  if (!wav) return text_reply(v, http::status::internal_server_error, wav.error());
  return reply(v, http::status::ok, std::move(*wav), "audio/wav");
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::atomic<std::size_t> g_open{0};

// One client connection: its requests are read, spoken on the speech executor and
// answered in turn until the client closes it, stays silent too long or asks to close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, asio::any_io_executor speech)
      : stream_(std::move(socket)), speech_(std::move(speech)) {
    ++g_open;
  }
  ~Connection() { --g_open; }

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kRequestTimeLimit);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      auto res = std::make_shared<Response>(
          text_reply(parser_->get().version(), http::status::payload_too_large, "the body is too large"));
      res->keep_alive(false);
      return write(std::move(res));
    }
    if (ec) return close();
    auto req = std::make_shared<Request>(parser_->release());
    // Speaking takes seconds: it runs off the threads that serve the connections.
    asio::post(speech_, [self = shared_from_this(), req] {
      auto res = std::make_shared<Response>(answer(*req));
      res->keep_alive(req->keep_alive());
      asio::post(self->stream_.get_executor(), [self, res] { self->write(res); });
    });
  }

  void write(std::shared_ptr<Response> res) {
    stream_.expires_after(kReplyTimeLimit);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  asio::any_io_executor speech_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor& acceptor, asio::any_io_executor speech)
      : io_(io), acceptor_(acceptor), speech_(std::move(speech)), retry_(io) {}

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // Out of descriptors, most likely: wait a little instead of spinning on it.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      // The next accept is armed first: taking this connection on allocates, and a
      // failure there must cost this connection only, never the listener.
      accept();
      beast::error_code ignored;
      if (g_open.load() >= kMaxConnections) {
        socket.close(ignored);  // full: the client may try again
        return;
      }
      try {
        std::make_shared<Connection>(std::move(socket), speech_)->read();
      } catch (const std::exception& e) {
        standin::say(std::string("tts-server: connection dropped: ") + e.what());
        socket.close(ignored);
      }
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  asio::any_io_executor speech_;
  asio::steady_timer retry_;
};

// Starts `run` on a thread of its own; false, and a line on standard error, when the
// system gives no thread: the server then runs on the threads it has.
template <typename F>
bool start_thread(std::vector<std::thread>& threads, const char* what, F run) {
  try {
    threads.emplace_back(std::move(run));
    return true;
  } catch (const std::exception& e) {  // no thread, or no memory for one
    standin::say(std::string("tts-server: no thread for ") + what + ": " + e.what());
    return false;
  }
}

// Runs `io`'s handlers until it is stopped. A handler that throws (out of memory while
// speaking, say) loses its own connection, not the server.
void run(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      standin::say(std::string("tts-server: ") + e.what());
    }
  }
}

int serve_forever(const std::string& host, unsigned short port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (!standin::listen_on(acceptor, host, port, "tts-server: could not listen: ")) return 1;
  standin::say("tts-server listening on " + host + ":" + std::to_string(port));

  asio::io_context speech_io;
  auto speech_work = asio::make_work_guard(speech_io);
  std::vector<std::thread> threads;
  // Without a thread of its own, speaking runs on a connection thread.
  const bool speech_thread = start_thread(threads, "speech", [&] { run(speech_io); });
  asio::any_io_executor speech = speech_thread ? asio::any_io_executor(speech_io.get_executor())
                                               : asio::any_io_executor(asio::make_strand(io));
  Listener listener(io, acceptor, speech);
  listener.accept();
  for (std::size_t i = 1; i < kConnectionThreads; ++i)
    if (!start_thread(threads, "connections", [&] { run(io); })) break;
  run(io);  // the listener always has an accept pending: it returns only once stopped
  speech_work.reset();
  speech_io.stop();
  io.stop();
  for (auto& t : threads) t.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  std::optional<unsigned long> port;
  fs::path model_dir;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--host") host = args[i + 1];
    else if (args[i] == "--port") port = std::strtoul(args[i + 1].c_str(), nullptr, 10);
    else if (args[i] == "--model-dir") model_dir = args[i + 1];
    else {
      standin::say("tts-server: unknown option " + args[i]);
      return 2;
    }
  }
  if (args.size() % 2 != 0 || !port || *port > 65535 || model_dir.empty()) {
    standin::say("usage: tts-server --model-dir DIR --host HOST --port PORT");
    return 2;
  }
  std::error_code ec;
  if (fs::is_directory(model_dir / "espeak-ng-data", ec)) g_data_parent = model_dir.string();
  korvelith_speech::voices::for_engine(TtsEngine::Kokoro);  // a broken catalogue stops here, not mid-request
  return serve_forever(host, static_cast<unsigned short>(*port));
}
