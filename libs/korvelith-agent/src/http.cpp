/*
 * Turns a response body into UTF-8 text according to its Content-Type, and provides the one client
 * object shared by callers. body_text takes the charset name from charset_of; UTF-8 or no name
 * goes through a lossy UTF-8 pass, while other names go through ICU, first to UTF-16 and then to
 * UTF-8.
 */
#include "korvelith_agent/http.hpp"

#include <korvelith_core/utf8.hpp>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include <memory>

namespace korvelith_agent::http {

namespace {

std::string ascii_lower(std::string_view s) { return korvelith_core::utf8::ascii_lower(s); }

// The charset parameter of a Content-Type value, without quotes; empty when it names none.
std::string charset_of(std::string_view content_type) {
  size_t pos = 0;
  // Looks at what follows each semicolon, so the media type itself is skipped and the first
  // charset parameter wins: text/html; Charset="ISO-8859-1" gives ISO-8859-1.
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    if (ascii_lower(param.substr(0, 8)) != "charset=") continue;
    // Blanks after the value go first, since otherwise the closing quote would not be the last
    // character and the quotes would stay.
    auto value = param.substr(8);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> body_text(const korvelith_core::http::Response& response) {
  const std::string charset = charset_of(response.header("Content-Type").value_or(""));
  const std::string lower = ascii_lower(charset);
  if (lower.empty() || lower == "utf-8" || lower == "utf8") return korvelith_core::utf8::lossy(response.body);
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the converter on every return path below.
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !conv) return std::unexpected(fmt::format("unknown character set \"{}\"", charset));
  // Bytes the charset cannot map are replaced instead of ending the conversion.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  const auto* src = response.body.data();
  const auto src_len = static_cast<int32_t>(response.body.size());
  // ICU functions return at once when handed a failed status, so it is reset before each call.
  status = U_ZERO_ERROR;
  // With no buffer this only measures the length in UTF-16 units; the overflow error is therefore
  // the expected outcome and not a failure.
  const int32_t units = ucnv_toUChars(conv.get(), nullptr, 0, src, src_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return std::unexpected(fmt::format("cannot decode {}: {}", charset, u_errorName(status)));
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  ucnv_toUChars(conv.get(), wide.data(), units, src, src_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    return std::unexpected(fmt::format("cannot decode {}: {}", charset, u_errorName(status)));
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  // Measures again, now in UTF-8 bytes. An unpaired surrogate is written as U+FFFD, and the second
  // call must use the same substitute for the size to fit.
  u_strToUTF8WithSub(nullptr, 0, &bytes, wide.data(), units, 0xFFFD, nullptr, &status);
  std::string out(static_cast<size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), bytes, &bytes, wide.data(), units, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    return std::unexpected(fmt::format("cannot decode {}: {}", charset, u_errorName(status)));
  return out;
}


Client::Client() {
  options_.user_agent = "korvelith/0.1.0";
  options_.timeout = std::chrono::seconds(30);
}

const Client& client() {
  // Built on first use, with initialisation that is thread-safe in C++, and handed out as const so
  // that its options stay the same for all callers.
  static const Client shared;
  return shared;
}

}  // namespace korvelith_agent::http
