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

#include <espeak-ng/speak_lib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvelith_speech/audio.hpp"
#include "korvelith_speech/voices.hpp"
#include "standin/standin.hpp"  // the listening loop our helper servers share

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

void serve(tcp::socket socket) {
  standin::serve_requests(socket, kMaxBody, [](tcp::socket&, const standin::Request& req, standin::Response& res) {
    res = answer(req);
    return true;
  });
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
  return standin::serve_forever(host, static_cast<unsigned short>(*port), "tts-server: could not listen: ",
                                [&] { standin::say("tts-server listening on " + host + ":" + std::to_string(*port)); },
                                serve);
}
