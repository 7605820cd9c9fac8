#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/tools/google/calendar.hpp"
#include "korvelith_agent/util.hpp"

#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace korvelith_agent::tools::google::calendar {

namespace {

using namespace std::chrono;
using korvelith_core::utf8::trim_space;

bool blank(std::string_view text) { return trim_space(text).empty(); }

bool present_nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string title_of(const Event& e) { return present_nonempty(e.summary) ? *e.summary : "(no title)"; }

// The start as text: its date-time, else its date at midnight, else nothing. Compared
// as bytes, not as instants.
std::string sort_key(const Event& e) {
  if (e.start && e.start->date_time) return *e.start->date_time;
  if (e.start && e.start->date) return *e.start->date + "T00:00:00";
  return {};
}

std::string joined(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view weekday_name(weekday wd) {
  static constexpr std::array<std::string_view, 7> names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                            "Thursday", "Friday", "Saturday"};
  return names[wd.c_encoding()];
}

}  // namespace

std::string local_instant(std::string_view instant, const clock::Zone& zone) {
  auto parsed = clock::parse_rfc3339(instant, zone);
  if (!parsed) return std::string(instant);
  const auto wall = floor<seconds>(parsed->instant + parsed->offset);
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{wall - day};
  const auto off = parsed->offset.count();
  const auto a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string time_range(const Event& e, const clock::Zone& zone) {
  if (e.start && !e.start->date_time && e.start->date) {
    const std::string& s = *e.start->date;
    const std::string& end = e.end && e.end->date ? *e.end->date : s;
    if (end == s) return s + " (all-day)";
    return s + " \u2013 " + end + " (all-day)";
  }
  const std::string start =
      e.start && e.start->date_time ? local_instant(*e.start->date_time, zone) : std::string("?");
  const std::string end = e.end && e.end->date_time ? local_instant(*e.end->date_time, zone) : std::string("?");
  std::string weekday;
  if (e.start && e.start->date_time) {
    if (auto parsed = clock::parse_rfc3339(*e.start->date_time, zone)) {
      const auto day = floor<days>(floor<seconds>(parsed->instant + parsed->offset));
      weekday = std::string(weekday_name(std::chrono::weekday(sys_days(day)))) + ", ";
    }
  }
  std::string zone_part;
  if (e.start && e.start->time_zone) {
    zone_part = "; scheduled in " + *e.start->time_zone;
  } else if (e.end && e.end->time_zone) {
    zone_part = "; scheduled in " + *e.end->time_zone;
  }
  return start + " \u2192 " + end + " (" + weekday + "local time" + zone_part + ")";
}

std::string format_event(const Event& e, const clock::Zone& zone) {
  std::string out = "Title: " + title_of(e);
  out += "\nWhen: " + time_range(e, zone);
  if (present_nonempty(e.location)) out += "\nWhere: " + *e.location;
  if (!e.attendees.empty()) {
    out += "\nAttendees:";
    for (const auto& a : e.attendees) {
      std::string name;
      if (a.display_name && !blank(*a.display_name)) {
        name = std::string(trim_space(*a.display_name));
      } else if (a.email) {
        name = *a.email;
      } else {
        name = "(unknown)";
      }
      out += "\n- " + name;
      if (a.organizer == true) {
        out += " (organizer)";
      } else if (a.optional == true) {
        out += " (optional)";
      }
      if (a.response_status) out += " [" + *a.response_status + "]";
    }
  }
  if (present_nonempty(e.url)) out += "\nURL: " + *e.url;
  if (e.hangout_link) out += "\nMeet: " + *e.hangout_link;
  if (e.html_link) out += "\nLink: " + *e.html_link;
  if (e.description && !blank(*e.description)) {
    out += "\n\nDescription:\n";
    out += trim_space(*e.description);
  }
  return out;
}

std::string format_digest_within(std::string_view heading, std::span<const std::string> calendar_names,
                                 std::string_view range_start, std::string_view range_end,
                                 std::span<const LabelledEvent> events, std::size_t hidden,
                                 const std::optional<std::string>& query, std::uint32_t token_budget,
                                 const clock::Zone& zone) {
  struct Row {
    const LabelledEvent* event;
    std::string key;
  };
  std::vector<Row> order;
  order.reserve(events.size());
  for (const auto& le : events) order.push_back(Row{&le, sort_key(le.second)});
  // std::string compares as unsigned bytes, so UTF-8 keys order by their bytes.
  std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) { return a.key < b.key; });

  std::string header = fmt::format("Calendar: {} / {}\nRange: {} \u2192 {}\n", heading,
                                   calendar_names.empty() ? std::string("all") : joined(calendar_names, ", "),
                                   range_start, range_end);
  if (query) header += "Matching: " + *query + "\n";
  header += fmt::format("Events: {}", events.size());
  if (hidden > 0) header += fmt::format(" ({} cancelled or declined hidden)", hidden);

  if (events.empty()) return header + "\n\n(no events)";

  const std::uint64_t budget = static_cast<std::uint64_t>(token_budget) * 4;
  std::string full = header + "\n\n";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) full += "\n\n---\n\n";
    full += "[" + order[i].event->first + "]\n" + format_event(order[i].event->second, zone);
  }
  if (util::utf8_chars(full) <= budget) return full;

  std::uint64_t used = util::utf8_chars(header) + 400;
  std::vector<std::string> lines;
  const Row* last = nullptr;
  for (const auto& row : order) {
    const Event& e = row.event->second;
    std::string line = "[" + row.event->first + "] " + title_of(e) + " \u00b7 " + time_range(e, zone);
    if (e.location && !blank(*e.location)) {
      std::string where(trim_space(*e.location));
      std::string flat;
      for (char c : where) {
        if (c == '\n') {
          flat += ", ";
        } else {
          flat += c;
        }
      }
      line += " \u00b7 " + flat;
    }
    used += util::utf8_chars(line) + 1;
    if (used > budget && !lines.empty()) break;
    lines.push_back(std::move(line));
    last = &row;
  }

  std::string out = header + "\n\n" + joined(lines, "\n") + "\n\n(Note: ";
  if (lines.size() == order.size()) {
    out += "one line per event to fit; descriptions and attendees are left out. ";
  } else {
    const std::string& key = last->key;
    const bool boundary = key.size() >= 10 && (key.size() == 10 || (static_cast<unsigned char>(key[10]) & 0xC0) != 0x80);
    const std::string date = boundary ? key.substr(0, 10) : std::string("them");
    out += fmt::format("too many events to show whole: the first {} of {}, one line each; the {} after {} are not shown. ",
                       lines.size(), order.size(), order.size() - lines.size(), date);
  }
  out += "Pass `query` to find an event by its words, or a shorter range to see details.)";
  return out;
}

std::size_t matched_terms(const Event& e, std::span<const std::string> terms) {
  std::string text;
  for (const auto* field : {&e.summary, &e.description, &e.location}) {
    if (!*field) continue;
    if (!text.empty()) text += ' ';
    text += **field;
  }
  if (terms.empty()) return 0;
  std::unordered_set<std::string> tokens;
  for (auto& t : bm25::tokenize(text)) tokens.insert(std::move(t));
  if (tokens.empty()) return 0;
  return static_cast<std::size_t>(
      std::count_if(terms.begin(), terms.end(), [&](const std::string& t) { return tokens.contains(t); }));
}

std::string calendar_display_name(const Calendar& c, std::string_view fallback) {
  if (c.summary_override && !blank(*c.summary_override)) return std::string(trim_space(*c.summary_override));
  if (!blank(c.summary)) return std::string(trim_space(c.summary));
  if (c.primary == true) return std::string(fallback);
  return c.id;
}

}  // namespace korvelith_agent::tools::google::calendar
