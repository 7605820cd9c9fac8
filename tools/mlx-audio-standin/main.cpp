// mlx-audio-standin: answers like mlx-audio-server on 127.0.0.1, in its three modes.
//
// Text to speech (--model-dir DIR --host H --port P --model-id ID): the engine is known from
// the model id. POST /speak answers a 16-bit mono WAV spoken by espeak-ng; POST
// /speak_stream answers one length-prefixed WAV frame per sentence, written in chunks that
// split the frames and their length prefixes (with a file stream.script in DIR that starts
// with "stall", only the first frame, then silence on an open connection until the client
// leaves; with one that starts with "cut", only the first frame, then the connection closes
// before the body's end); POST /prepare answers 204. What the managers
// pass on unchecked is refused with 400 and a text body: an empty text, a voice outside the
// engine's voices (unless a ref_audio comes with it), a speed that is not a finite number in
// 0.25..4.
//
// Speech to text (--task stt, same options): POST /transcribe answers the N-th request
// (from 1) with DIR/reply-N.json when it exists (an object with "status" scripts the
// status and "body"; any other JSON is the reply), else with one segment over the WAV.
//
// Prefetch (--prefetch --model-dir DIR --model-id ID [--task stt]): copies the model's
// required files from the folder KORVELITH_STANDIN_PREFETCH_FROM into DIR, printing
// "@@progress done total" after each and a plain line before each; then exits 0. A file
// prefetch.script in that folder changes the run, one directive a line:
//   print TEXT   prints TEXT first (on standard output)
//   skip NAME    leaves NAME out
//   hang         waits forever once the files are copied
//   exit N       exits with status N once the files are copied
//
//   KORVELITH_STANDIN_ARGS_FILE        write the arguments there, one a line, then append
//                                      "request METHOD TARGET TYPE BYTES" for each request
//   KORVELITH_STANDIN_LISTEN_DELAY_MS  wait this long before listening, as a real server
//                                      loading a large model

#include <espeak-ng/speak_lib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "standin/standin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

using standin::env;
using standin::record;
using standin::say;

void out(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- models -------------------------------------------------------------------------

struct Model {
  std::string id;
  std::vector<std::string> required;
  int voices = 0;  // 0 for speech to text
};

const std::vector<Model>& models() {
  static const std::vector<Model> all = {
      {"mlx-community/chatterbox-fp16",
       {"model.safetensors", "config.json", "tokenizer.json", "conds.safetensors"},
       7},
      {"mlx-community/Voxtral-4B-TTS-2603-mlx-bf16",
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors", "config.json", "tekken.json",
        "voice_embedding"},
       5},
      {"mlx-community/fish-audio-s2-pro-8bit",
       {"model.safetensors", "config.json", "tokenizer.json", "codec.safetensors"},
       16},
      {"mlx-community/Breeze-TTS-2-mlx-8bit",
       {"model.safetensors", "config.json", "tokenizer.json", "tokenizer_config.json", "audio_tokenizer"},
       16},
      {"appautomaton/step-audio-editx-8bit-mlx",
       {"model.safetensors", "config.json", "tokenizer.json", "vq02.safetensors", "vq06.safetensors",
        "flow-model.safetensors", "hift.safetensors", "campplus.safetensors"},
       16},
      {"ibm-granite/granite-speech-5.0-2b",
       {"config.json", "model.safetensors", "out_llm.safetensors", "tokenizer.json", "preprocessor_config.json"},
       0},
  };
  return all;
}

const Model* model_for(const std::string& id) {
  for (const auto& m : models())
    if (m.id == id) return &m;
  return nullptr;
}

// ---- prefetch -----------------------------------------------------------------------

std::uint64_t size_of(const fs::path& entry) {
  std::error_code ec;
  if (fs::is_regular_file(entry, ec)) return fs::file_size(entry, ec);
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(entry, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

int prefetch(const Model& model, const fs::path& dest) {
  const std::string from_text = env("KORVELITH_STANDIN_PREFETCH_FROM");
  if (from_text.empty()) {
    say("error: KORVELITH_STANDIN_PREFETCH_FROM is not set");
    return 2;
  }
  const fs::path from(from_text);
  std::vector<std::string> skip;
  std::optional<int> exit_status;
  bool hang = false;
  if (auto script = read_text(from / "prefetch.script")) {
    std::istringstream lines(*script);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("print ", 0) == 0) out(line.substr(6));
      else if (line.rfind("skip ", 0) == 0) skip.push_back(line.substr(5));
      else if (line == "hang") hang = true;
      else if (line.rfind("exit ", 0) == 0) exit_status = std::atoi(line.c_str() + 5);
    }
  }
  out("Fetching " + model.id);
  std::vector<std::string> wanted;
  std::uint64_t total = 0;
  for (const auto& name : model.required) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    if (!fs::exists(from / name)) {
      say("error: " + name + " is not in " + from.string());
      return 2;
    }
    wanted.push_back(name);
    total += size_of(from / name);
  }
  std::uint64_t done = 0;
  for (const auto& name : wanted) {
    say("downloading " + name);
    std::error_code ec;
    fs::create_directories(dest, ec);
    fs::copy(from / name, dest / name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      say("error: copy " + name + ": " + ec.message());
      return 2;
    }
    done += size_of(from / name);
    out("@@progress " + std::to_string(done) + " " + std::to_string(total));
  }
  if (hang)
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  if (exit_status) {
    say("prefetch failed on purpose");
    return *exit_status;
  }
  out("Done.");
  return 0;
}

// ---- speech -------------------------------------------------------------------------

std::mutex espeak_mutex;
int espeak_rate = 0;
std::vector<std::int16_t>* espeak_sink = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && espeak_sink) espeak_sink->insert(espeak_sink->end(), wav, wav + count);
  return 0;
}

std::string wav_of(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::string w;
  auto u32 = [&](std::uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  w += "RIFF";
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w.append(reinterpret_cast<const char*>(samples.data()), data);
  return w;
}

// `text` spoken at `speed` as one WAV file.
std::string speak(const std::string& text, double speed) {
  std::lock_guard lock(espeak_mutex);
  if (espeak_rate == 0) {
    espeak_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    espeak_SetSynthCallback(collect);
    espeak_SetVoiceByName("en");
  }
  std::vector<std::int16_t> samples;
  espeak_sink = &samples;
  espeak_SetParameter(espeakRATE, std::clamp(static_cast<int>(175 * speed), 80, 450), 0);
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  espeak_Synchronize();
  espeak_sink = nullptr;
  return wav_of(samples, static_cast<std::uint32_t>(espeak_rate > 0 ? espeak_rate : 22050));
}

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current += text[i];
    const bool end = text[i] == '.' || text[i] == '!' || text[i] == '?';
    if (end && (i + 1 == text.size() || text[i + 1] == ' ')) {
      out.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\n") != std::string::npos) out.push_back(current);
  return out;
}

// ---- requests -----------------------------------------------------------------------

struct Server {
  std::string model_id;
  fs::path model_dir;
  const Model* model = nullptr;
  bool stt = false;
  std::atomic<int> transcriptions{0};
};
Server server;

http::response<http::string_body> reply(unsigned version, http::status status, std::string body,
                                        const char* type = "application/json") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> refuse(unsigned version, const std::string& why) {
  return reply(version, http::status::bad_request, why, "text/plain");
}

// The refusal of a speech or prepare body, or nothing when it may be spoken.
std::optional<std::string> check_body(const Json& body, bool needs_text) {
  if (!body.is_object()) return "the body must be a JSON object";
  if (needs_text) {
    if (!body.contains("text") || !body["text"].is_string() || body["text"].get<std::string>().empty())
      return "text must be a non-empty string";
    const Json& speed = body.contains("speed") ? body["speed"] : Json();
    if (!speed.is_number() || !std::isfinite(speed.get<double>()) || speed.get<double>() < 0.25 ||
        speed.get<double>() > 4.0)
      return "speed must be a finite number from 0.25 to 4";
  }
  const bool cloning = body.contains("ref_audio") && body["ref_audio"].is_string() &&
                       !body["ref_audio"].get<std::string>().empty();
  if (!cloning) {
    if (!body.contains("voice") || !body["voice"].is_number_integer())
      return "voice must be an integer";
    const auto voice = body["voice"].get<std::int64_t>();
    if (voice < 0 || voice >= server.model->voices)
      return "voice " + std::to_string(voice) + " is out of range (" + std::to_string(server.model->voices) +
             " voices)";
  }
  return std::nullopt;
}

double wav_seconds(const std::string& wav) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return 0;
  std::uint32_t byte_rate;
  std::memcpy(&byte_rate, wav.data() + 28, 4);
  return byte_rate ? static_cast<double>(wav.size() - 44) / byte_rate : 0;
}

http::response<http::string_body> transcribe(const http::request<http::string_body>& req) {
  const int n = ++server.transcriptions;
  if (auto script = read_text(server.model_dir / ("reply-" + std::to_string(n) + ".json"))) {
    Json parsed = Json::parse(*script, nullptr, false);
    if (parsed.is_object() && parsed.contains("status")) {
      const Json& body = parsed["body"];
      return reply(req.version(), static_cast<http::status>(parsed["status"].get<int>()),
                   body.is_string() ? body.get<std::string>() : body.dump(), "text/plain");
    }
    return reply(req.version(), http::status::ok, *script);
  }
  const double seconds = wav_seconds(req.body());
  Json segment = {{"start", 0.0}, {"end", seconds}, {"text", " hello"}};
  Json body = {{"text", " hello"}, {"segments", Json::array({segment})}};
  return reply(req.version(), http::status::ok, body.dump());
}

// Writes the frames of `pieces` as a chunked body, each frame cut inside its length prefix
// and inside its WAV, so a reader must join chunks to find whole frames; `stall` stops
// after the first frame and holds the connection open, `cut` closes it there instead.
void stream_frames(tcp::socket& socket, unsigned version, const std::vector<std::string>& pieces, bool stall,
                   bool cut) {
  std::string head = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head += " 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  beast::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  auto chunk = [&](const std::string& bytes) {
    if (bytes.empty() || ec) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    asio::write(socket, asio::buffer(std::string(size) + bytes + "\r\n"), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  for (const auto& piece : pieces) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(piece.size());
    std::memcpy(frame.data(), &n, 4);
    frame += piece;
    const std::size_t half = 4 + piece.size() / 2;
    chunk(frame.substr(0, 2));
    chunk(frame.substr(2, half - 2));
    chunk(frame.substr(half));
    if (stall || cut) break;
  }
  if (cut) return;
  if (stall) {
    // Keeps the connection open, sending nothing, until the client goes away.
    socket.non_blocking(true, ec);
    char byte;
    for (;;) {
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec && ec != asio::error::would_block) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
}

// Answers one request; false when the connection must close (the response was streamed).
bool answer(tcp::socket& socket, const http::request<http::string_body>& req, http::response<http::string_body>& res) {
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  record("request " + std::string(req.method_string()) + " " + target + " " +
         std::string(req[http::field::content_type]) + " " + std::to_string(req.body().size()));
  if (req.method() != http::verb::post) {
    res = reply(req.version(), http::status::method_not_allowed, "method not allowed", "text/plain");
    return true;
  }
  if (server.stt) {
    if (path == "/transcribe") res = transcribe(req);
    else res = reply(req.version(), http::status::not_found, "not found: " + path, "text/plain");
    return true;
  }
  if (path != "/speak" && path != "/speak_stream" && path != "/prepare") {
    res = reply(req.version(), http::status::not_found, "not found: " + path, "text/plain");
    return true;
  }
  const Json body = Json::parse(req.body(), nullptr, false);
  if (auto why = check_body(body, path != "/prepare")) {
    res = refuse(req.version(), *why);
    return true;
  }
  if (path == "/prepare") {
    res = reply(req.version(), http::status::no_content, "", "text/plain");
    return true;
  }
  const std::string text = body["text"].get<std::string>();
  const double speed = body["speed"].get<double>();
  if (path == "/speak") {
    res = reply(req.version(), http::status::ok, speak(text, speed), "audio/wav");
    return true;
  }
  std::vector<std::string> pieces;
  for (const auto& s : sentences(text)) pieces.push_back(speak(s, speed));
  const auto script = read_text(server.model_dir / "stream.script");
  stream_frames(socket, req.version(), pieces, script && script->starts_with("stall"),
                script && script->starts_with("cut"));
  return false;
}

void serve(tcp::socket socket) { standin::serve_requests(socket, 1u << 30, answer); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool prefetching = false;
  std::string task;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--prefetch") prefetching = true;
    else if (args[i] == "--host" && has_value) host = args[++i];
    else if (args[i] == "--port" && has_value) port = static_cast<unsigned short>(std::stoul(args[++i]));
    else if (args[i] == "--model-dir" && has_value) server.model_dir = args[++i];
    else if (args[i] == "--model-id" && has_value) server.model_id = args[++i];
    else if (args[i] == "--task" && has_value) task = args[++i];
  }
  standin::write_args(args);
  server.model = model_for(server.model_id);
  server.stt = task == "stt";
  if (!server.model || (server.model->voices == 0) != server.stt) {
    say("error: unknown model id '" + server.model_id + "' for the task '" + (task.empty() ? "tts" : task) + "'");
    return 2;
  }
  if (server.model_dir.empty()) {
    say("error: --model-dir is required");
    return 2;
  }
  if (prefetching) return prefetch(*server.model, server.model_dir);

  standin::wait_before_listening();
  return standin::serve_forever(host, port, "could not listen: ",
                                [&] { out("Serving " + server.model_id + " on http://" + host + ":" + std::to_string(port)); },
                                serve);
}
