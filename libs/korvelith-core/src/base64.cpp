/*
 * Turns bytes into base64 text and back, for the standard alphabet and the URL one. The encoders
 * share one routine and differ in alphabet and padding. The padded decoders check the length and
 * strip the `=` signs before the shared group decoder runs, while the unpadded one passes its text
 * straight on. Malformed text gives nullopt, whereas empty text is valid and gives an empty
 * string.
 */
#include "korvelith_core/base64.hpp"

#include <array>
#include <cstdint>

namespace korvelith_core::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time. The fill with -1 matters because 0 is a real value, that of
// 'A'. The cast to uint8_t keeps a char above 127 from becoming a negative index.
constexpr std::array<int8_t, 256> decode_table(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kTable = decode_table(kAlphabet);
constexpr auto kUrlTable = decode_table(kUrlAlphabet);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve 4 * (6 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero, which is what the strict decoder expects. The single byte
    // 0x66 gives indices 25 and 32, so "Zg", then "==" if padded.
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[n >> 6 & 63]);
    else if (pad) out.push_back('=');
    if (pad) out.push_back('=');
  }
  return out;
}

// The bytes of `text` (no padding in it) read in `table`; a final group of 2 or 3
// characters stands for 1 or 2 bytes. `strict` refuses set bits beyond the last byte.
std::optional<std::string> decode_groups(std::string_view text, const std::array<int8_t, 256>& table, bool strict) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // At most 12 of these bits are still needed, so the mask only drops bits already written out.
    bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  // `count` is now 0, 2 or 4, the number of unused bits. "Zg" leaves 0000 and passes; "Zh" leaves
  // 0001 and is refused.
  if (strict && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kAlphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrlAlphabet, false); }

std::string encode_url_padded(std::string_view bytes) { return encode_with(bytes, kUrlAlphabet, true); }

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text;
  // Removes at most two signs; any further '=' stays in the body and fails the table lookup.
  for (int i = 0; i < 2 && body.ends_with('='); ++i) body.remove_suffix(1);
  // A padded group keeps at least two characters of data.
  if (!body.empty() && body.size() % 4 == 1) return std::nullopt;
  // Strict too: with stray bits allowed, several texts would stand for one byte string.
  return decode_groups(body, kTable, true);
}

std::optional<std::string> decode_url(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text;
  for (int i = 0; i < 2 && body.ends_with('='); ++i) body.remove_suffix(1);
  const size_t pad = text.size() - body.size();
  // Exactly the padding the last group needs: 2 characters take "==", 3 take "=".
  if (pad != 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_groups(body, kUrlTable, true);
}

std::optional<std::string> decode_url_unpadded(std::string_view text) { return decode_groups(text, kUrlTable, true); }

}  // namespace korvelith_core::base64
