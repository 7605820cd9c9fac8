/*
 * Assembles the system prompt as text from memory files, organizer items, skills, folder roots and
 * the clock, and recognises the fixed no-reply answer. MemorySnapshot::read gathers the memory
 * part first; build_system_prompt then asks one helper per section and joins the results with
 * blank lines. Optional helpers return an empty string when they have nothing to say, and the
 * caller leaves that section out. Dates shown to the model go through civil, so they follow the
 * offset stored in the given time and not the machine's own zone.
 */
#include "korvelith_agent/run/prompt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "korvelith_agent/mail/summary.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::prompt {

namespace {

using namespace std::chrono;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}
bool blank(std::string_view s) { return trim(s).empty(); }

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 7> kShortWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Calendar date, weekday and time of day of one instant, already shifted to its local offset.
struct Civil {
  year_month_day ymd;
  weekday wd;
  hh_mm_ss<nanoseconds> hms;
};

// Adds the offset to the instant and reads the sum as if it were UTC: 23:30 UTC on May 1 at +02:00
// becomes May 2, 01:30. Using floor keeps the time of day non-negative even for instants before
// 1970.
Civil civil(const clock::LocalTime& t) {
  auto local = t.instant + t.offset;
  auto day = floor<days>(local);
  return {year_month_day{day}, weekday{day}, hh_mm_ss<nanoseconds>{local - day}};
}

std::string_view month_name(const year_month_day& d) { return util::month_name(d.month()); }

std::string offset_text(seconds off) {
  auto o = off.count();
  // The sign is taken off before dividing so that it appears once: -19800 seconds gives 5 hours
  // and 30 minutes, printed as -05:30.
  auto a = o < 0 ? -o : o;
  return fmt::format("{}{:02}:{:02}", o < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// Keeps a list entry on one line. Without a newline, find returns npos and the whole text is
// taken; a trailing carriage return from CRLF text is dropped before the length cap.
std::string first_line(std::string_view notes) {
  std::string_view line = notes.substr(0, notes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(util::utf8_take(line, 120));
}

std::string kind_label(const organizer::ItemKind& w) {
  using W = organizer::ItemKind;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, W::Commitment>) {
          return "Commitment";
        } else if constexpr (std::is_same_v<T, W::FollowUp>) {
          return std::string(organizer::follow_up_label(v.follow_up));
        } else if constexpr (std::is_same_v<T, W::Order>) {
          return fmt::format("Order from {}", v.merchant);
        } else {
          // This branch takes whatever the tests above don't name, so a new kind would also print
          // as Watch until it gets its own branch.
          return "Watch";
        }
      },
      w.value);
}

// Builds one list entry, for example "- [no date] Watch: Title", followed by the first line of the
// notes if there is one and by the status if it is worth showing.
std::string commitment_line(const organizer::Item& item, const clock::LocalTime& now) {
  std::string date;
  if (!item.due_at) {
    date = "no date";
  } else {
    Civil c = civil(*item.due_at);
    // Compares instants, so differing offsets don't matter. An item due exactly now already counts
    // as overdue.
    if (item.due_at->instant <= now.instant) {
      date = fmt::format("overdue since {} {}", month_name(c.ymd), static_cast<unsigned>(c.ymd.day()));
    } else {
      date = fmt::format("due {} {} {}", kShortWeekdays[c.wd.c_encoding()], month_name(c.ymd),
                         static_cast<unsigned>(c.ymd.day()));
    }
  }
  std::string notes = first_line(item.notes);
  std::string line = fmt::format("- [{}] {}: {}", date, kind_label(item.watch), item.title);
  if (!notes.empty()) line += fmt::format(" \u2014 {}", notes);
  // Open and Waiting are the ordinary states of a listed item, so just other non-empty statuses
  // are printed.
  if (!item.status.empty() && item.status != "Open" && item.status != "Waiting") line += fmt::format(" ({})", item.status);
  return line;
}

// Lists items that are neither done nor still proposals. The pointers refer into the caller's
// vector, which must stay unchanged until the text is built. Sorting comes before the cut at
// kListLines, so the entries kept are the first ones in commitment order.
std::string commitments_block(const std::vector<organizer::Item>& items, const clock::LocalTime& now) {
  std::vector<const organizer::Item*> open;
  for (const auto& it : items)
    if (!it.done && !it.proposed) open.push_back(&it);
  if (open.empty()) return {};
  std::stable_sort(open.begin(), open.end(),
                   [](const organizer::Item* a, const organizer::Item* b) { return organizer::commitment_order(*a, *b); });
  std::string lines;
  for (size_t i = 0; i < open.size() && i < kListLines; ++i) {
    if (i) lines += '\n';
    lines += commitment_line(*open[i], now);
  }
  std::string more;
  // The size test also guards the unsigned subtraction, which would wrap around for a shorter
  // list.
  if (open.size() > kListLines) more = fmt::format("\n\u2026and {} more (`list_commitments`).", open.size() - kListLines);
  return fmt::format(
      "Open commitments (Commitments & alerts; the owner already has these and their reminders go out on their own "
      "\u2014 an unattended run never reports one):\n{}{}",
      lines, more);
}

// Takes the list by value because it sorts it; the caller's order is untouched. Unlike
// commitments_block, it cuts at kListLines without saying how many entries were left out.
std::string title_lines(std::vector<const organizer::Item*> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const organizer::Item* a, const organizer::Item* b) { return organizer::proposal_order(*a, *b); });
  std::string out;
  for (size_t i = 0; i < list.size() && i < kListLines; ++i) {
    if (i) out += '\n';
    out += "- " + list[i]->title;
  }
  return out;
}

std::string proposals_block(const std::vector<organizer::Item>& items) {
  std::vector<const organizer::Item*> waiting, dismissed;
  for (const auto& it : items) {
    // The two lists can't overlap, since one needs done to be false and the other true. A finished
    // proposal with any status other than Dismissed appears in neither.
    if (it.proposed && !it.done) waiting.push_back(&it);
    if (it.proposed && it.done && it.status == "Dismissed") dismissed.push_back(&it);
  }
  std::vector<std::string> sections;
  if (!waiting.empty())
    sections.push_back(
        "Proposed cards waiting for the owner (already filed \u2014 never propose these again, in any words):\n" +
        title_lines(waiting));
  if (!dismissed.empty())
    sections.push_back("Proposals the owner dismissed (closed \u2014 never propose these again, in any words):\n" +
                       title_lines(dismissed));
  // Joining no sections gives an empty string, which build_system_prompt takes as a sign to omit
  // the block.
  return fmt::format("{}", fmt::join(sections, "\n\n"));
}

std::string daily_block(const PromptInputs& in) {
  std::string collected;
  // Yesterday comes first so the notes read in time order. A day without a note is skipped.
  for (const auto* note : {&in.memory.yesterday, &in.memory.today}) {
    if (*note) {
      collected += trim_end(**note);
      collected += "\n\n";
    }
  }
  // Notes that exist but hold just whitespace leave nothing but newlines here, so this test keeps
  // the heading from appearing alone.
  if (blank(collected)) return {};
  return fmt::format("Recent daily notes:\n\n{}", trim_end(collected));
}

// Chooses instructions by how the run's output reaches the owner. A heartbeat's reply is not
// delivered, so it must call `notify_owner`; a job's reply is the message itself, so silence is
// expressed with NO_REPLY. Other origins get no block at all.
std::string unattended_block(const PromptInputs& in) {
  std::string text;
  if (std::holds_alternative<run::Origin::Heartbeat>(in.origin.value)) {
    text = fmt::format(
        "This is an unattended heartbeat: nobody is typing to you, and your replies are not delivered. The only way "
        "to reach the owner is `notify_owner`: call it for something that needs their attention now and that your "
        "daily notes don't show you reported before. Most checks find nothing; then don't call it, and end with "
        "`{}`. Never use it to summarise the check or to list cards you proposed \u2014 the owner sees those. Mail "
        "follow-ups and orders are filed as cards by a scanner, and the mail tools are not yours to use. Never "
        "report a commitment, due or overdue: its reminders go out on their own, and one the owner dismissed or "
        "finished is closed. A task or deadline from the owner's notes or folders is not memory \u2014 file it with "
        "`propose_commitment` (at most {} per check); never propose a calendar entry, it is already on the "
        "calendar. Use `remember` only for durable facts.",
        NO_REPLY, kHeartbeatProposalLimit);
  } else if (std::holds_alternative<run::Origin::Job>(in.origin.value)) {
    text = fmt::format(
        "This is an unattended run: nobody is typing to you. Check what the prompt asks, using tools as needed. If "
        "something needs the owner's attention, reply with it \u2014 concise, since it is delivered as a message. "
        "If nothing does, reply with exactly `{}` and nothing else. Do not repeat things you have already reported "
        "in earlier runs (your daily notes say what you reported). Mail follow-ups and orders are filed as cards by "
        "a scanner: do not list new mail. Never report a commitment, due or overdue: its reminders go out on their "
        "own, and one the owner dismissed or finished is closed. Open tasks, deadlines and follow-ups are not "
        "memory \u2014 file them with `propose_commitment`; use `remember` only for durable facts.",
        NO_REPLY);
  } else {
    return {};
  }
  // Reached just by heartbeats and jobs, because the branch above has already returned for the
  // rest.
  if (!in.can_write)
    text += "\n\nThis run can only read: it cannot run commands, write files or send anything. If something should "
            "be done, say what and the owner can ask for it in conversation.";
  return text;
}

// The text says the memory files are "above", so this block has to follow them in the prompt. It
// also names tools, and build_messages therefore turns it on just when tools are offered.
constexpr std::string_view kMemoryRules =
    "Memory:\n"
    "- `MEMORY.md` and `USER.md` above are everything you remember; nothing else persists between runs.\n"
    "- Save durable facts, preferences and decisions with `remember` as soon as you learn them (`kind: \"core\"` "
    "for things about the world and your work, `\"user\"` for things about the owner, `\"daily\"` for what happened "
    "today). Keep core entries short; it is read every run.\n"
    "- Use `forget` when the owner corrects or retracts something.\n"
    "- Tasks and deadlines are not memory: propose them with `propose_commitment` (or `save_commitment` when the "
    "owner asks) so they become cards the owner can act on.\n"
    "- Older daily notes are not loaded; `memory_search` finds them.";

}  // namespace

// Today is the local date of the given time, so near midnight the daily file can differ from the
// one a UTC date would select.
MemorySnapshot MemorySnapshot::read(const memory::MemoryStore& store, const clock::LocalTime& now) {
  auto today = civil(now).ymd;
  return {store.read_persona(), store.read_user(), store.read_core(),
          store.read_daily(year_month_day{sys_days{today} - days{1}}), store.read_daily(today)};
}

// Tells whether memory holds more than its starting text. Both sides are trimmed, so an added
// newline doesn't count, and neither does an emptied file. Daily notes have no seed, so any
// non-blank one counts. The persona is not considered.
bool MemorySnapshot::beyond_seeds() const {
  auto beyond = [](std::string_view text, std::string_view seed) {
    auto t = trim(text);
    return !t.empty() && t != trim(seed);
  };
  if (beyond(core, memory::kSeedMemory) || beyond(user, memory::kSeedUser)) return true;
  return (yesterday && !blank(*yesterday)) || (today && !blank(*today));
}

// The limit is in bytes and applies to the file's text alone; the notice about the missing rest is
// added on top, so the result can be longer than the limit.
std::string bounded(std::string_view text, size_t limit, std::string_view file_name) {
  if (text.size() <= limit) return std::string(trim_end(text));
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back to where that
  // character starts. With a limit of 10 and a two-byte character at positions 9 and 10, the cut
  // becomes 9. The size test above keeps text[cut] in range.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format(
      "{}\n\n(\u2026 {} is longer than the prompt budget; the rest is on disk \u2014 use `memory_search` / "
      "`memory_get`.)",
      trim_end(text.substr(0, cut)), file_name);
}

std::string time_and_roots(const clock::LocalTime& now, const std::vector<std::filesystem::path>& roots) {
  Civil c = civil(now);
  unsigned hour = static_cast<unsigned>(c.hms.hours().count());
  // Maps the 24-hour value to a 12-hour clock: 0 and 12 both show as 12, and 13 shows as 1.
  unsigned h12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string zone = "local";
  // TZ supplies just the label. The printed time and offset come from the given time, so a changed
  // TZ doesn't shift them.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && util::utf8_prefix(std::string_view(tz), false))
    zone = tz;
  // Same instant with a zero offset, so the ISO line is in UTC while the line above it is local.
  clock::LocalTime utc{now.instant, seconds(0)};
  std::string iso = utc.rfc3339_millis();
  std::string out = fmt::format(
      "Current time:\n- Local: {}, {} {}, {} at {}:{:02} {} ({}, UTC{})\n- ISO 8601 (UTC): {}\n"
      "Use this when the owner asks about \"today\", \"this week\", or other relative dates.\n{}",
      kWeekdays[c.wd.c_encoding()], month_name(c.ymd), static_cast<unsigned>(c.ymd.day()),
      static_cast<int>(c.ymd.year()), h12, c.hms.minutes().count(), hour < 12 ? "AM" : "PM", zone,
      offset_text(now.offset), iso, mail::kDateStyle);
  if (!roots.empty()) {
    out +=
        "\n\nWorkspace folder roots (authoritative \u2014 these are valid `root` values for folder tools; no need to "
        "call `list_folder` with no arguments to discover them):";
    for (const auto& r : roots) out += "\n- " + util::utf8_lossy(r.string());
  }
  return out;
}

// The order of the blocks is part of the text's meaning: the memory rules point back to files
// printed earlier. The persona and the time block are added unconditionally; the others depend on
// content or on a flag.
std::string build_system_prompt(const PromptInputs& in) {
  std::vector<std::string> blocks;
  blocks.emplace_back(trim(in.memory.persona));
  if (!blank(in.memory.user)) blocks.push_back(bounded(in.memory.user, kUserFileLimit, "USER.md"));
  if (!blank(in.memory.core)) blocks.push_back(bounded(in.memory.core, kMemoryFileLimit, "MEMORY.md"));
  if (auto daily = daily_block(in); !daily.empty()) blocks.push_back(std::move(daily));
  if (!in.skills.empty()) blocks.emplace_back(trim_end(skills::skills_block(in.skills)));
  if (auto c = commitments_block(in.items, in.now); !c.empty()) blocks.push_back(std::move(c));
  if (auto p = proposals_block(in.items); !p.empty()) blocks.push_back(std::move(p));
  blocks.push_back(time_and_roots(in.now, in.roots));
  if (in.memory_rules) blocks.emplace_back(kMemoryRules);
  if (auto u = unattended_block(in); !u.empty()) blocks.push_back(std::move(u));
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

// Accepts small variations of the marker: outer whitespace, trailing full stops, backticks and
// lower-case letters. Full stops go before backticks, so the marker in backticks followed by a
// full stop matches, while a full stop inside the backticks doesn't. Any further text makes it a
// real reply.
bool is_no_reply(std::string_view text) {
  std::string_view s = trim(text);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  s = trim(s);
  if (s.size() != NO_REPLY.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char a = s[i], b = NO_REPLY[i];
    // Just the input is raised to upper case, so NO_REPLY itself must contain no lower-case ASCII
    // letters.
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace korvelith_agent::prompt
