// Mail body clean-up at sizes a real mailbox holds: the HTML-to-text pass and clean_body
// on a 5 MB HTML mail and a 1 MB plain one, and the date order of 10,000 messages.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_agent/tools/google/gmail.hpp"
#include "korvelith_core/base64.hpp"
#include "timing.hpp"

namespace gmail = korvelith_agent::tools::google::gmail;
using bench::report;

namespace {

// Whole rows are added until the size is reached, so the result overshoots by at most one row plus
// the closing tags. Each row mixes an entity, a line break, a link and a comment, so these cases
// recur through the entire input.
std::string html_mail(std::size_t bytes) {
  std::string out = "<html><head><title>News</title><style>p{margin:0}</style></head><body>";
  for (int i = 0; out.size() < bytes; ++i)
    out += "<div class=\"row\"><p>Order " + std::to_string(i) +
           " has shipped &amp; will arrive on Tuesday.<br>Track it <a href=\"https://x.example/t/" +
           std::to_string(i) + "\">here</a>.</p><!-- tracking pixel --></div>\n";
  return out + "</body></html>";
}

std::string plain_mail(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "Line " + std::to_string(i) + " of the message,\twith  some   spacing and caf\u00e9 words.\r\n" +
           (i % 40 == 39 ? "\r\n" : "");
  return out + "\r\nOn Mon, 1 Jan 2024, Ann wrote:\r\n> quoted\r\n";
}

}  // namespace

int main() {
  const std::string html = html_mail(5'000'000), plain = plain_mail(1'000'000);
  // The body is encoded once here, outside the timed calls, so only the work extract_html does on
  // it is measured.
  const gmail::MessagePart part{"text/html", {}, gmail::MessageBody{korvelith_core::base64::encode_url_padded(html)}, {}};
  // Collects the result sizes and is printed at the end, so the timed work has a visible use and
  // cannot be optimised away.
  std::size_t sink = 0;
  report("extract_html, 5 MB HTML mail", 10, [&] { sink += gmail::extract_html(part).value_or("").size(); });
  report("clean_body 16000, 5 MB HTML source", 10, [&] { sink += gmail::clean_body(html, 16000).size(); });
  report("clean_body 16000, 1 MB plain mail", 10, [&] { sink += gmail::clean_body(plain, 16000).size(); });

  std::vector<gmail::FullMessage> messages(10'000);
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The dates are scattered so that the input is not already sorted: i = 1 gives 8 Jun 2013 10:11.
  // Days stay within 1 to 28, valid in every month, and minutes within 10 to 59, so they need no
  // zero padding.
  for (std::size_t i = 0; i < messages.size(); ++i)
    messages[i].date = "Mon, " + std::to_string(1 + (i * 7) % 28) + " " + months[(i * 5) % 12] + " " +
                       std::to_string(2000 + (i * 13) % 25) + " 10:" + std::to_string(10 + i % 50) + ":00 +0100";
  report("sort_by_date, 10,000 messages", 10, [&] {
    // Sorting is in place, so each run needs its own unsorted copy; the cost of copying is part of
    // the reported time.
    auto copy = messages;
    gmail::sort_by_date(copy);
    sink += copy.size();
  });
  std::printf("(checksum %zu)\n", sink);
}
