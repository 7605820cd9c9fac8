/*
 * Checks the system prompt that `prompt::build_system_prompt` assembles from memory files, skills,
 * folders, commitments and the clock, along with the helpers `prompt::bounded` and
 * `prompt::is_no_reply`. Tests that need memory files write them to a temporary directory first,
 * then take a `MemorySnapshot` and hand it to the builder with the other inputs. Fixed times at a
 * two-hour offset keep the dated lines predictable. Expectations compare exact text or search for
 * fragments, so wording, order and blank lines all count.
 */
#include "korvelith_agent/run/prompt.hpp"

#include <gtest/gtest.h>
#include <korvelith_testing/testing.hpp>

using namespace korvelith_agent;
using namespace std::chrono;
using korvelith_testing::ScopedEnv;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

namespace {

// 2025-10-21 15:04:05.026 at +02:00.
clock::LocalTime fixed_now() {
  // The first field is the UTC instant and the second the offset: 13:04 UTC plus 7,200 seconds
  // reads as 3:04 PM local, while the ISO line keeps 13:04.
  auto utc = sys_days{year{2025} / October / 21} + 13h + 4min + 5s + 26ms;
  return {time_point_cast<nanoseconds>(utc), seconds(7200)};
}

// Gives 10:00 UTC on that October day, which is noon local, moved on by `extra`. Day 21 with 4h is
// 14:00 UTC, still ahead of `fixed_now()`, so such an item is due but not overdue.
clock::LocalTime at_day(int day, seconds extra = 0s) {
  auto utc = sys_days{year{2025} / October / day} + 10h + extra;
  return {time_point_cast<nanoseconds>(utc), seconds(7200)};
}

organizer::Item item(std::string id, std::optional<clock::LocalTime> due, std::string status = "Open") {
  organizer::Item it;
  it.id = id;
  it.title = "Title " + id;
  it.due_at = due;
  it.status = std::move(status);
  it.created_at = at_day(1);
  return it;
}

const char* kTimeLines =
    "Current time:\n- Local: Tuesday, October 21, 2025 at 3:04 PM (local, UTC+02:00)\n"
    "- ISO 8601 (UTC): 2025-10-21T13:04:05.026Z\n"
    "Use this when the owner asks about \"today\", \"this week\", or other relative dates.\n"
    "When you write a date, spell the month in full (October 21, never Oct 21 or Oct. 21), even when your source "
    "abbreviates it.";

}  // namespace

TEST(Prompt, BareRunIsPersonaAndTime) {
  // The expected text labels the zone only as "local", so a TZ value from the machine running the
  // test must not leak in.
  ScopedEnv tz("TZ", std::nullopt);
  TempDir dir;
  memory::MemoryStore mem(dir.path());
  prompt::PromptInputs in{run::Origin::app(), prompt::MemorySnapshot::read(mem, fixed_now()), {}, {}, fixed_now(), {}, false, true};
  std::string want = std::string(memory::kDefaultPersona);
  want.pop_back();
  EXPECT_EQ(prompt::build_system_prompt(in), want + "\n\n" + kTimeLines);
}

TEST(Prompt, BlocksInOrder) {
  TempDir dir;
  memory::MemoryStore mem(dir.path());
  ASSERT_TRUE(mem.seed());
  write_file(dir / "USER.md", "# Owner\n\nLikes tea.\n");
  write_file(dir / "memory/2025-10-20.md", "yesterday note\n");
  write_file(dir / "memory/2025-10-21.md", "today note\n\n");
  skills::Skill s{"review", "weekly review", dir / "x"};
  // Both closing flags are the reverse of those in the bare run, and the expected text gains the
  // Memory section and the read-only notice.
  prompt::PromptInputs in{run::Origin::heartbeat(), prompt::MemorySnapshot::read(mem, fixed_now()), {s}, {"/home/o/docs"}, fixed_now(), {}, true, false};
  in.items.push_back(item("c1", at_day(21, 4h), "Accepted"));
  auto p = prompt::build_system_prompt(in);
  std::vector<std::string> markers = {
      "# Persona",          "Likes tea.",        "# Memory",
      "Recent daily notes:\n\nyesterday note\n\ntoday note\n\nSkills",
      "- review: weekly review", "Open commitments", "- [due Tue October 21] Commitment: Title c1 (Accepted)",
      "Current time:",      "Workspace folder roots", "- /home/o/docs",
      "Memory:\n- `MEMORY.md`", "This is an unattended heartbeat",
      "at most 3 per check", "\n\nThis run can only read:"};
  size_t pos = 0;
  for (const auto& m : markers) {
    // Each search starts where the previous marker was found, so a block that moved ahead of its
    // predecessor is not found. The assertion must stop the test on a miss, before `npos` becomes
    // the next start.
    auto at = p.find(m, pos);
    ASSERT_NE(at, std::string::npos) << m;
    pos = at;
  }
  // The note for the 21st ends in two newlines, which would leave a double gap if file text were
  // joined untrimmed.
  EXPECT_EQ(p.find("\n\n\n"), std::string::npos);
  EXPECT_NE(p.back(), '\n');
}

TEST(Prompt, BoundsMemoryFilesByBytes) {
  std::string exact(4096, 'a');
  EXPECT_EQ(prompt::bounded(exact, 4096, "USER.md"), exact);
  std::string over = std::string(4095, 'a') + "\u00e9";  // 4097 bytes, byte 4096 inside the character
  auto cut = prompt::bounded(over, 4096, "USER.md");
  // A cut at 4,096 bytes would split the two-byte character, so the text backs up to 4,095. The
  // limit covers the kept text only, as the notice is added after it.
  EXPECT_EQ(cut, std::string(4095, 'a') +
                     "\n\n(\u2026 USER.md is longer than the prompt budget; the rest is on disk \u2014 use "
                     "`memory_search` / `memory_get`.)");
  TempDir dir;
  memory::MemoryStore mem(dir.path());
  // A file holding only whitespace must not leave an empty block between two separators.
  write_file(dir / "USER.md", "  \n\t\n");
  prompt::PromptInputs in{run::Origin::app(), prompt::MemorySnapshot::read(mem, fixed_now()), {}, {}, fixed_now(), {}, false, true};
  EXPECT_EQ(prompt::build_system_prompt(in).find("\n\n\n"), std::string::npos);
}

TEST(Prompt, CommitmentsAndProposals) {
  TempDir dir;
  memory::MemoryStore mem(dir.path());
  prompt::PromptInputs in{run::Origin::app(), prompt::MemorySnapshot::read(mem, fixed_now()), {}, {}, fixed_now(), {}, false, true};
  for (int i = 0; i < 23; ++i) {
    auto it = item("n" + std::to_string(i), std::nullopt);
    // Creation times one second apart give the undated items a definite order, n0 first.
    it.created_at = at_day(1, seconds(i));
    in.items.push_back(it);
  }
  // Due exactly at the current instant already counts as overdue; `later`, one second on, does
  // not.
  auto now_due = item("now", fixed_now());
  now_due.watch.value = organizer::ItemKind::FollowUp{.follow_up = organizer::FollowUpKind::Reply};
  now_due.notes = std::string(130, 'x') + "\nsecond";
  in.items.push_back(now_due);
  auto later = item("later", fixed_now().plus(1s), "Waiting");
  later.watch.value = organizer::ItemKind::Order{.merchant = "Shop"};
  // Only the first line of the notes is shown, so notes that begin with a newline add nothing
  // after the title.
  later.notes = "\nhidden";
  in.items.push_back(later);
  auto waiting = item("p1", std::nullopt);
  waiting.proposed = true;
  auto dismissed = item("p2", std::nullopt, "Dismissed");
  dismissed.proposed = dismissed.done = true;
  auto accepted = item("p3", std::nullopt, "Accepted");
  accepted.proposed = accepted.done = true;
  in.items.insert(in.items.end(), {waiting, dismissed, accepted});

  auto p = prompt::build_system_prompt(in);
  EXPECT_NE(p.find(":\n- [overdue since October 21] Reply owed: Title now \u2014 " + std::string(120, 'x') +
                   "\n- [due Tue October 21] Order from Shop: Title later\n- [no date] Commitment: Title n0\n"),
            std::string::npos);
  // The list stops at 20 of the 25 open items: two dated ones, then n0 to n17, leaving n18 to n22
  // as the 5 more. The pending proposal p1 is not counted.
  EXPECT_NE(p.find("- [no date] Commitment: Title n17\n\u2026and 5 more (`list_commitments`).\n\nProposed cards"),
            std::string::npos);
  EXPECT_NE(p.find("again, in any words):\n- Title p1\n\nProposals the owner dismissed (closed \u2014 never propose "
                   "these again, in any words):\n- Title p2\n\nCurrent time"),
            std::string::npos);
  // An accepted proposal that is done belongs neither to the commitments nor to the two lists of
  // proposals.
  EXPECT_EQ(p.find("Title p3"), std::string::npos);
}

TEST(Prompt, RecognisesTheQuietAnswer) {
  for (const char* yes : {"NO_REPLY", "no_reply", " NO_REPLY... ", "`NO_REPLY`", "`NO_REPLY`."})
    EXPECT_TRUE(prompt::is_no_reply(yes)) << yes;
  // Trailing dots come off outside the backticks but not inside them, and an empty answer does not
  // count as a quiet one.
  for (const char* no : {"`NO_REPLY.`", "NO_REPLY and more", "**NO_REPLY**", ""})
    EXPECT_FALSE(prompt::is_no_reply(no)) << no;
}
