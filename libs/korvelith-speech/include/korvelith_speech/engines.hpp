#pragma once

// The speech engines: six text-to-speech engines and the two local speech-to-text
// engines. Their ids are their JSON form and the `engine` argument of commands and routes;
// the order of kTtsEngines is the order every list of engines uses.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvelith_core/json.hpp"

namespace korvelith_speech::engines {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

class TtsEngine {
 public:
  enum Value : std::uint8_t { Kokoro, Chatterbox, Voxtral, Fish, Breeze, StepAudio };

  constexpr TtsEngine(Value v) : v_(v) {}  // NOLINT: the variants stand for the engine
  constexpr operator Value() const { return v_; }

  // Exact, case-sensitive match of an id.
  static std::optional<TtsEngine> from_id(std::string_view id);
  // The JSON string of the id, or an object whose one key is the id and whose value is
  // null. Errors name the ids ("unknown variant …") or the type ("invalid type: …").
  static std::expected<TtsEngine, std::string> from_json(const Json& value);

  std::string_view id() const;
  std::string_view display_name() const;
  // The variant's name ("StepAudio"), as log lines write an engine.
  std::string_view debug_name() const;
  // Kokoro runs everywhere. The five engines of Apple's machine-learning framework run
  // only when the environment says a compatible mlx-audio-server is provided
  // (KORVELITH_MLX_AUDIO=1).
  bool platform_ok() const;
  std::uint8_t index() const { return v_; }

 private:
  Value v_;
};

inline constexpr std::array<TtsEngine, 6> kTtsEngines{TtsEngine::Kokoro, TtsEngine::Chatterbox, TtsEngine::Voxtral,
                                                      TtsEngine::Fish,   TtsEngine::Breeze,     TtsEngine::StepAudio};

class SttEngine {
 public:
  enum Value : std::uint8_t { Whisper, Granite };

  constexpr SttEngine(Value v) : v_(v) {}  // NOLINT
  constexpr operator Value() const { return v_; }

  static std::optional<SttEngine> from_id(std::string_view id);
  static std::expected<SttEngine, std::string> from_json(const Json& value);
  std::string_view id() const;

 private:
  Value v_;
};

inline constexpr std::array<SttEngine, 2> kSttEngines{SttEngine::Whisper, SttEngine::Granite};

// Written as the id string.
void to_json(Json& out, const TtsEngine& e);
void to_json(OrderedJson& out, const TtsEngine& e);
void to_json(Json& out, const SttEngine& e);
void to_json(OrderedJson& out, const SttEngine& e);

}  // namespace korvelith_speech::engines
