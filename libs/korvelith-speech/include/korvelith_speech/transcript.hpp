#pragma once

// The one engine-neutral transcript record: segments of recognised speech with optional
// word timings. Values are stored as the engine gave them; nothing is checked or sorted.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/decode.hpp"
#include "korvelith_core/json.hpp"

namespace korvelith_speech::transcript {

using korvelith_core::json::Json;
using korvelith_core::json::OrderedJson;

struct TranscriptToken {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const TranscriptToken&) const = default;

  OrderedJson to_json() const;
  // All three keys required; unknown keys skipped. Times must be JSON integers.
  static std::expected<TranscriptToken, std::string> from_json(const Json& value);
};

struct TranscriptSegment {
  std::int64_t start_ms = 0;  // from the start of the submitted audio, plus the producer's offset
  std::int64_t end_ms = 0;
  std::string text;  // untrimmed: a leading space separates it from the segment before
  std::optional<std::vector<TranscriptToken>> tokens;
  bool operator==(const TranscriptSegment&) const = default;

  // "tokens" is left out when absent.
  OrderedJson to_json() const;
  // "tokens" missing or null reads as absent.
  static std::expected<TranscriptSegment, std::string> from_json(const Json& value);
};

// A list of segments or tokens from JSON text; a key given twice anywhere fails, and one
// bad element fails the whole list. Errors name the element and the field.
std::expected<std::vector<TranscriptSegment>, std::string> parse_segments(std::string_view text);
std::expected<std::vector<TranscriptSegment>, std::string> segments_from_json(const Json& value);
std::expected<std::vector<TranscriptToken>, std::string> tokens_from_json(const Json& value);
OrderedJson to_json(std::span<const TranscriptSegment> segments);

// The segment texts concatenated in order, with Unicode white space trimmed from both
// ends only.
std::string joined_text(std::span<const TranscriptSegment> segments);

}  // namespace korvelith_speech::transcript

// The strict readers' declarations, for records that hold segments or tokens.
template <>
struct korvelith_core::decode::Record<korvelith_speech::transcript::TranscriptToken> {
  using T = korvelith_speech::transcript::TranscriptToken;
  static constexpr std::string_view expecting = "struct TranscriptToken";
  static constexpr auto fields =
      std::tuple{required("text", &T::text), required("start_ms", &T::start_ms), required("end_ms", &T::end_ms)};
};
template <>
struct korvelith_core::decode::Record<korvelith_speech::transcript::TranscriptSegment> {
  using S = korvelith_speech::transcript::TranscriptSegment;
  static constexpr std::string_view expecting = "struct TranscriptSegment";
  static constexpr auto fields = std::tuple{required("start_ms", &S::start_ms), required("end_ms", &S::end_ms),
                                            required("text", &S::text), field("tokens", &S::tokens)};
};
