// The organizer store on a full-sized inbox: the tick's notices and due watches, and
// creating an entry that is already there or a new one. Prints microseconds per call and
// whether the call rewrote the inbox file.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "korvelith_agent/organizer.hpp"
#include "korvelith_testing/testing.hpp"

using namespace korvelith_agent;
using Clock = std::chrono::steady_clock;
namespace org = korvelith_agent::organizer;

namespace {

// Fills an inbox file with a mix of entries, opens a store on it and times the store's calls one
// kind after another on that same store. Around each call the file's inode and modification time
// are compared, which shows whether the call wrote to disk. The order matters: the first notices
// call is measured alone, so the later ones find nothing new.
struct Stamp {
  ino_t ino = 0;
  long mtime = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A file that can't be read gives the zero stamp, so two failures in a row compare as equal.
Stamp stamp(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The time is in nanoseconds. The inode is kept as well because a file replaced by renaming
  // another over it has a new inode even when the times match.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec};
}

// Runs `call` `rounds` times (with `between` untimed after each) and prints its figure.
void measure(const char* name, int rounds, const std::filesystem::path& file, const std::function<void()>& call,
             const std::function<void()>& between = {}) {
  double total = 0;
  bool wrote = false;
  for (int i = 0; i < rounds; ++i) {
    // Both stamps are taken outside the timed stretch, so the stat calls don't count.
    const auto before = stamp(file);
    const auto t = Clock::now();
    call();
    total += std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    // One write in any round is enough for the printed "yes".
    wrote = wrote || !(stamp(file) == before);
    // Runs after the second stamp and before the next round's first, so its own writes are not put
    // down to `call`.
    if (between) between();
  }
  std::printf("%-28s %10.1f us/call  file written: %s\n", name, total / rounds, wrote ? "yes" : "no");
}

}  // namespace

int main() {
  constexpr int kItems = 999;  // one short of the limit, so that a new entry still fits
  korvelith_testing::TempDir dir;
  const auto path = dir / "inbox.json";
  const auto now = clock::LocalTime::now();
  std::vector<org::Item> items;
  for (int i = 0; i < kItems; ++i) {
    org::Item it;
    it.id = "item-" + std::to_string(i);
    it.title = "Entry number " + std::to_string(i) + " of a busy inbox";
    it.notes = "Some notes about the entry that make it a realistic size on disk.";
    it.created_at = now.plus(-std::chrono::hours(24 * (i % 30)));
    it.status = "Open";
    switch (i % 4) {
      case 0: it.watch = {org::ItemKind::Commitment{}}; it.due_at = now.plus(std::chrono::hours(i)); break;
      case 1: it.watch = {org::ItemKind::FollowUp{.follow_up = org::FollowUpKind::Reply}}; break;
      case 2:
        it.watch = {org::ItemKind::FollowUp{.follow_up = org::FollowUpKind::Deadline}};
        // Entries below 400 are already past their deadline: 398 was due two hours ago, 402 is due
        // in two hours.
        it.due_at = now.plus(std::chrono::hours(i - 400));
        break;
      default:
        it.watch = {org::ItemKind::Package{.tracking_id = "trk-" + std::to_string(i)}};
        // Splits the packages the same way: entry 499 was to be checked a minute ago, entry 503 is
        // in three minutes.
        it.next_check = now.plus(std::chrono::minutes(i - 500));
        break;
    }
    items.push_back(std::move(it));
  }
  if (auto written = org::write_inbox(path, items); !written) {
    std::fprintf(stderr, "write: %s\n", written.error().c_str());
    return 1;
  }
  auto opened = org::Organizer::open(path, nullptr);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  // A reference into what `opened` holds, so `opened` must outlive it.
  auto& store = **opened;
  std::printf("inbox of %d entries, %lld bytes\n", kItems, static_cast<long long>(std::filesystem::file_size(path)));

  measure("notices (first, restaging)", 1, path, [&] { (void)store.notices(now); });
  measure("notices (nothing new)", 50, path, [&] { (void)store.notices(now); });
  measure("due_watches", 200, path, [&] { (void)store.due_watches(now); });
  // A commitment due later today, so that its fields pass create's checks.
  const auto existing = store.get("item-4");
  // Repeats the stored entry's title, notes, due time and watch, so create should answer with that
  // entry's id, which is checked on each call.
  org::CreateItem duplicate{.title = existing->title, .notes = existing->notes, .due_at = existing->due_at,
                            .watch = existing->watch};
  measure("create (duplicate)", 200, path, [&] {
    auto answered = store.create(duplicate, now);
    if (!answered || answered->id != existing->id) std::fprintf(stderr, "the duplicate was not answered\n");
  });
  // Carries the new entry's id from the timed call to the untimed delete. Without that delete the
  // second round would meet the entry the first one made.
  std::string created;
  measure(
      "create (new)", 20, path,
      [&] {
        auto item = store.create({.title = "A new entry", .watch = {org::ItemKind::Commitment{}}}, now);
        if (!item) std::fprintf(stderr, "create: %s\n", item.error().c_str());
        created = item ? item->id : "";
      },
      [&] { (void)store.act(created, {org::ItemAction::Delete{}}, now); });
  return 0;
}
