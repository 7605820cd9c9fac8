// The verbose_json reply of whisper-server, read into transcript segments.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvelith_core/log.hpp"
#include "korvelith_speech/whisper.hpp"
#include "text.hpp"

namespace korvelith_speech::whisper {

namespace {

using detail::bad_type;
std::string missing(std::string_view key) { return detail::missing_field(key); }

// A required or defaulted number; integers are numbers too.
std::expected<double, std::string> number(const Json& obj, std::string_view key, std::optional<double> fallback) {
  // A null counts as present and is refused even where a fallback exists: an absent avg_logprob
  // gives 0.0, a null one an error.
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (fallback) return *fallback;
    return std::unexpected(missing(key));
  }
  if (!it->is_number()) return std::unexpected(bad_type(key, "a number"));
  return it->get<double>();
}

// A number that may be missing or null.
std::expected<std::optional<double>, std::string> optional_number(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return std::unexpected(bad_type(key, "a number"));
  return std::optional<double>(it->get<double>());
}

// Casting NaN or an out-of-range double to an integer is undefined, so those cases are settled
// first. As a double the upper literal rounds to 2^63, the first value that no longer fits, hence
// the >=. Within range the fraction is cut: 1.5 s gives 1500, 0.0129 s gives 12.
std::int64_t to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);  // toward zero
}

}  // namespace

std::expected<WhisperServerWord, std::string> WhisperServerWord::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct WhisperServerWord");
  WhisperServerWord w;
  // An absent word leaves the text empty, while a wrong type fails the segment and with it the
  // whole reply.
  if (auto it = value.find("word"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(bad_type("word", "a string"));
    w.word = it->get<std::string>();
  }
  auto start = optional_number(value, "start");
  if (!start) return std::unexpected(start.error());
  auto end = optional_number(value, "end");
  if (!end) return std::unexpected(end.error());
  w.start = *start;
  w.end = *end;
  return w;
}

std::expected<WhisperServerSegment, std::string> WhisperServerSegment::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct WhisperServerSegment");
  WhisperServerSegment s;
  auto start = number(value, "start", std::nullopt);
  if (!start) return std::unexpected(start.error());
  auto end = number(value, "end", std::nullopt);
  if (!end) return std::unexpected(end.error());
  auto text = value.find("text");
  if (text == value.end()) return std::unexpected(missing("text"));
  if (!text->is_string()) return std::unexpected(bad_type("text", "a string"));
  // With both defaults at 0.0, a segment without these two figures is kept by into_segments, since
  // 0.0 is not above 0.6.
  auto no_speech = number(value, "no_speech_prob", 0.0);
  if (!no_speech) return std::unexpected(no_speech.error());
  auto logprob = number(value, "avg_logprob", 0.0);
  if (!logprob) return std::unexpected(logprob.error());
  s.start = *start;
  s.end = *end;
  s.text = text->get<std::string>();
  s.no_speech_prob = *no_speech;
  s.avg_logprob = *logprob;
  if (auto it = value.find("words"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(bad_type("words", "a sequence"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto w = WhisperServerWord::from_json((*it)[i]);
      // Indexes count from zero and the prefixes nest: a bad third word in the first segment reads
      // "segment 0: word 2: ...".
      if (!w) return std::unexpected(fmt::format("word {}: {}", i, w.error()));
      s.words.push_back(std::move(*w));
    }
  }
  return s;
}

std::expected<WhisperServerJson, std::string> WhisperServerJson::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected struct WhisperServerJson");
  WhisperServerJson out;
  auto it = value.find("segments");
  // A reply without the key is valid and empty, and transcribe_wav_bytes logs it as possibly
  // silent input. A null under the key is an error.
  if (it == value.end()) return out;
  if (!it->is_array()) return std::unexpected(bad_type("segments", "a sequence"));
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto s = WhisperServerSegment::from_json((*it)[i]);
    if (!s) return std::unexpected(fmt::format("segment {}: {}", i, s.error()));
    out.segments.push_back(std::move(*s));
  }
  return out;
}

std::expected<WhisperServerJson, std::string> WhisperServerJson::parse(std::string_view body) {
  auto doc = korvelith_core::json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error().message);
  return from_json(*doc);
}

// Callable on an expiring reply only, because it moves the texts and words out; the segments must
// not be read afterwards.
std::vector<TranscriptSegment> WhisperServerJson::into_segments() && {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    // Both signs are needed and both limits are strict. A no-speech value of 0.9 with a logprob of
    // -1.5 is dropped; 0.9 with -0.4 is kept, and so is exactly 0.6 with any logprob.
    if (s.no_speech_prob > 0.6 && s.avg_logprob < -1.0) {
      korvelith_core::log::info("whisper", "dropped no-speech segment (no_speech={:.2f}, logprob={:.2f}): {}",
                                s.no_speech_prob, s.avg_logprob, detail::quoted(detail::trim_white(s.text)));
      continue;
    }
    TranscriptSegment seg{to_ms(s.start), to_ms(s.end), std::move(s.text), std::nullopt};
    std::vector<transcript::TranscriptToken> tokens;
    // A word that lacks one of its times is left out of the tokens, but the segment text stays
    // whole.
    for (auto& w : s.words)
      if (w.start && w.end) tokens.push_back({std::move(w.word), to_ms(*w.start), to_ms(*w.end)});
    // With no fully timed word, tokens stays nullopt and does not become an empty list.
    if (!tokens.empty()) seg.tokens = std::move(tokens);
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace korvelith_speech::whisper
