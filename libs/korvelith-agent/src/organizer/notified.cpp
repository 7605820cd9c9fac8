/*
 * Remembers which notices the owner was sent and holds back new ones that say the same thing.
 * Notified::open loads the saved list, admit filters a batch against it, records what passes and
 * writes the file, and repeat_of looks for an earlier match without changing anything. Both rely
 * on same_notice, which compares words and numbers, not exact text. refusal words the answer to a
 * sender whose notice was held back. The list is read and changed under the mutex once the object
 * exists.
 */
#include "korvelith_agent/organizer/notified.hpp"

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/organizer/temp_files.hpp"
#include "korvelith_agent/scheduler.hpp"
#include "korvelith_agent/util.hpp"

// Must stand before the decode call in Notified::open that uses it. Both keys are required and
// must match those text_of writes, or saved lists no longer load.
template <>
struct korvelith_core::decode::Record<korvelith_agent::notified::Sent> {
  using Sent = korvelith_agent::notified::Sent;
  static constexpr std::string_view expecting = "struct Sent";
  static constexpr auto fields = std::tuple{required("at", &Sent::at), required("text", &Sent::text)};
};

namespace korvelith_agent::notified {

namespace {

namespace json = korvelith_core::json;
using namespace std::chrono;

// An entry exactly kRetention old has already expired.
bool expired(const Sent& s, const clock::LocalTime& now) { return s.at.instant <= now.instant - kRetention; }

std::string text_of(const std::vector<Sent>& sent) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& s : sent) {
    json::OrderedJson j;
    j["at"] = s.at.rfc3339();
    j["text"] = s.text;
    list.push_back(std::move(j));
  }
  return json::dump_pretty(list);
}

bool has_digit(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sizes are compared first because std::equal reads as many bytes from b as a has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Notified Notified::open(const std::filesystem::path& dir, const clock::Zone& zone) {
  auto path = dir / "notified.json";
  organizer::sweep_temp(path);
  std::vector<Sent> sent;
  // A file that cannot be read or decoded leaves the list empty, and opening still succeeds.
  if (auto text = util::read_utf8_file(path)) {
    if (auto read = korvelith_core::decode::from_bytes<std::vector<Sent>>(*text)) {
      sent = std::move(*read);
      // Only the instant is taken from the file. The time is rebuilt in the given zone so that its
      // wall clock is the one meant for display.
      for (auto& s : sent) s.at = clock::LocalTime::at(s.at.instant, zone);
    }
  }
  return Notified(std::move(path), std::move(sent));
}

// A mutex cannot be moved, so the new object starts with its own. The list is taken in the body,
// not in the initialiser, because the other object's lock must be held first.
Notified::Notified(Notified&& other) noexcept : path_(std::move(other.path_)) {
  std::lock_guard lock(other.mu_);
  sent_ = std::move(other.sent_);
}

std::vector<std::string> Notified::admit(const std::vector<std::string>& notices, const clock::LocalTime& now) {
  std::lock_guard lock(mu_);
  // Expired entries go before the comparison, so an old notice may be sent again.
  std::erase_if(sent_, [&](const Sent& s) { return expired(s, now); });
  std::vector<std::string> admitted;
  for (const auto& notice : notices) {
    // sent_ grows inside this loop, so of two like notices in one batch the second is a repeat of
    // the first.
    const bool repeat =
        std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return same_notice(notice, s.text); });
    if (repeat) continue;
    sent_.push_back(Sent{notice, now});
    admitted.push_back(notice);
  }
  // A failed write is only logged. The new entries stay in memory and still stop repeats for as
  // long as this object lives.
  if (auto saved = memory::atomic_write(path_, text_of(sent_)); !saved)
    korvelith_core::log::line("assistant", "notified: " + saved.error().message);
  return admitted;
}

std::optional<Sent> Notified::repeat_of(std::string_view text, const clock::LocalTime& now) const {
  std::lock_guard lock(mu_);
  // Searched from the newest entry back, so the latest match is the one reported. Expired entries
  // are skipped, not erased, as this method changes nothing.
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
    if (!expired(*it, now) && same_notice(text, it->text)) return *it;
  return std::nullopt;
}

std::vector<Sent> Notified::snapshot() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool same_notice(std::string_view a, std::string_view b) {
  const auto ta = bm25::tokenize(a), tb = bm25::tokenize(b);
  const std::set<std::string> sa(ta.begin(), ta.end()), sb(tb.begin(), tb.end());
  // With no words on one side, such as a text of punctuation alone, there is nothing to count, so
  // the whole texts are compared.
  if (sa.empty() || sb.empty())
    return equal_ignoring_ascii_case(korvelith_core::utf8::trim_space(a), korvelith_core::utf8::trim_space(b));

  // Works on the token lists, not the sets, so a number that occurs twice must occur twice in
  // both. Sorting makes word order irrelevant. Tokens "gate", "12" and "gate", "14" therefore
  // never count as the same notice.
  auto numbers = [](const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens)
      if (has_digit(t)) out.push_back(t);
    std::sort(out.begin(), out.end());
    return out;
  };
  if (numbers(ta) != numbers(tb)) return false;

  const size_t m = std::min(sa.size(), sb.size());
  // With fewer than three distinct words one difference weighs too much for a share, so the sets
  // must be equal.
  if (m < 3) return sa == sb;
  const auto shared = static_cast<size_t>(std::count_if(sa.begin(), sa.end(), [&](const std::string& t) { return sb.contains(t); }));
  // The share is taken of the smaller set, so a long notice that contains a short one is a repeat.
  // Four shared words of five give 0.8 and match; three of four give 0.75 and do not.
  return static_cast<float>(shared) / static_cast<float>(m) >= 0.8f;
}

std::string refusal(std::string_view earlier, const std::optional<clock::LocalTime>& when) {
  std::string on = " earlier in this run";
  if (when) {
    // English names whatever the process's locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto wall = when->wall();
    // floor rounds down for times before the epoch too, so wall - day is never negative and stays
    // below 24 hours.
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const weekday wd{day};
    const hh_mm_ss hms{floor<seconds>(wall - day)};
    char buf[64];
    // c_encoding counts from Sunday as 0, as kDays does, while months count from 1, hence the
    // minus one. The result reads like " on Mon 3 Mar at 09:05".
    std::snprintf(buf, sizeof buf, " on %s %u %s at %02d:%02d", kDays[wd.c_encoding()], unsigned(ymd.day()),
                  kMonths[unsigned(ymd.month()) - 1], static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
    on = buf;
  }
  return "Not sent: you already told the owner this" + on + " (\"" + std::string(earlier) +
         "\"). They have it; don't send it again in these or other words. Call notify_owner only for something new.";
}

}  // namespace korvelith_agent::notified
