#pragma once

// The daemon the speech benchmarks send audio to: loopback, a key of the bench's, models
// from `models`, speech through `whisper` and `tts`, and no chat model.

#include <filesystem>
#include <memory>

#include <korvelith_core/runtime.hpp>

#include "korvelithd/embed.hpp"
#include "korvelithd/speech.hpp"

namespace bench {

inline constexpr const char* kSpeechKey = "bench-key";

inline auto start_speech_daemon(const std::filesystem::path& models,
                                std::shared_ptr<korvelith_speech::whisper::WhisperServer> whisper,
                                std::shared_ptr<korvelith_speech::tts::TtsServers> tts) {
  korvelith_core::llama::ServerConfig config;
  config.executable = "/nonexistent/llama-server";
  korvelithd::embed::EmbedOptions options;
  options.models_dir = models;
  options.addresses = {boost::asio::ip::make_address("127.0.0.1")};
  options.api_key = kSpeechKey;
  options.daemon_id = "bench";
  options.name = "bench";
  options.ports = {0, 0};
  options.speech = korvelithd::speech::make_speech(std::move(whisper), std::move(tts), nullptr, true);
  return korvelith_core::rt::block_on(korvelithd::embed::Embedded::start(
      std::move(options), korvelith_core::llama::LlamaServer::create(config), nullptr, nullptr));
}

}  // namespace bench
