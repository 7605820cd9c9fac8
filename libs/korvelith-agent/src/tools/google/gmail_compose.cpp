#include "korvelith_agent/tools/google/gmail.hpp"
#include <korvelith_core/utf8.hpp>


namespace korvelith_agent::tools::google::gmail {

namespace {

// Each CR and each LF becomes a blank of its own, so no value can start a header line.
void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) out += c == '\r' || c == '\n' ? ' ' : c;
  out += "\r\n";
}

}  // namespace

std::string build_rfc822(std::string_view from, std::string_view to, std::optional<std::string_view> cc,
                         std::string_view subject, std::string_view body) {
  std::string out;
  out.reserve(256 + body.size() + body.size() / 16);
  header(out, "From", from);
  header(out, "To", to);
  if (cc && !korvelith_core::utf8::trim_space(*cc).empty()) header(out, "Cc", *cc);
  header(out, "Subject", subject);
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // CR LF pairs become LF, then every LF becomes CR LF; a lone CR stays.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\n') out += '\r';
    out += body[i];
  }
  return out;
}

}  // namespace korvelith_agent::tools::google::gmail
