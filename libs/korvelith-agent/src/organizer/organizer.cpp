/*
 * Runs the life of inbox items kept in a file, with changes made by lambdas passed to transaction.
 * create adds an item and act applies the owner's choices. For tracked items due_watches picks
 * those to check and observe records each outcome; notices then raises and selects what to
 * deliver, and acknowledge or delivery_failed records how that went. expire closes items whose day
 * has passed. Callers work on copies, so an item's revision, raised as it changes, tells observe,
 * acknowledge and delivery_failed whether a copy is out of date.
 */
#include "korvelith_agent/organizer/stages.hpp"
#include "korvelith_agent/organizer.hpp"

#include <fmt/format.h>
#include <korvelith_core/url.hpp>
#include <korvelith_core/utf8.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "korvelith_agent/organizer/temp_files.hpp"
#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::organizer {

namespace {

constexpr size_t kMaxTitleBytes = 240;

std::optional<std::string> entry_of(std::string_view provider) {
  if (std::find(std::begin(kTrackingProviders), std::end(kTrackingProviders), provider) ==
      std::end(kTrackingProviders))
    return std::nullopt;
  return "tracking-" + std::string(provider);
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

using std::chrono::seconds;

constexpr seconds kMaxSnooze{31'622'400};  // 366 days
constexpr seconds kBackoffBase{300};
// Limits the doublings in observe, so the wait stops growing at 300 * 64 = 19200 seconds, or 5
// hours 20 minutes.
constexpr uint32_t kBackoffCap = 6;
constexpr seconds kFlightRecheck{300};
constexpr seconds kWatchRecheck{900};
// The gap notices leaves between an attempt recorded in notified_at and the next offer of a notice
// still pending.
constexpr seconds kNoticeRetry{900};
constexpr seconds kDepartureBefore{172'800};   // two days
constexpr seconds kDepartureAhead{31'536'000};  // 365 days
constexpr seconds kFlightFirstCheck{3'600};
constexpr size_t kMaxIdentBytes = 16;
constexpr size_t kMaxAirportBytes = 4;
constexpr size_t kMaxTrackingIdBytes = 100;

// Letters and digits of any script, as titles are compared.
bool alphanumeric(UChar32 c) { return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// The pointer leads into the vector, so it is no longer valid once an item is added or erased.
Item* first_of(std::vector<Item>& items, std::string_view id) {
  for (auto& it : items)
    if (it.id == id) return &it;
  return nullptr;
}

}  // namespace

std::string new_item_id() {
  std::string id = scheduler::new_job_id();
  // The search resumes five characters on, just past the "item-" written in, because the
  // replacement is one character longer than what it replaced.
  for (size_t at = id.find("job-"); at != std::string::npos; at = id.find("job-", at + 5)) id.replace(at, 4, "item-");
  return id;
}

// Accepts ASCII letters, digits, '-' and '_' only, so no space, slash, dot or byte above 0x7f gets
// through. Empty text is refused.
std::expected<void, std::string> identifier(std::string_view text, size_t max_bytes) {
  const bool ok = !text.empty() && text.size() <= max_bytes && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return std::unexpected("Invalid tracking identifier");
  return {};
}

// Beyond the scheme and the absence of credentials, this also asks for a non-empty host. Text that
// does not parse gives false.
bool safe_url(std::string_view text) {
  auto url = korvelith_core::url::parse(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty() &&
         url->username.empty() && url->password.empty();
}

std::expected<void, std::string> away_dates(const std::optional<Date>& from, const std::optional<Date>& until) {
  // The first test leaves both dates set or both unset, so *until is read only when it exists. No
  // dates at all is accepted, and so is a stay that ends on the day it starts.
  if (from.has_value() != until.has_value() || (from && *until < *from))
    return std::unexpected("Supply both away dates, with the end on or after the start");
  return {};
}

// Reduces a title to lower-case words with one space between them, so titles that differ in case,
// spacing or punctuation compare equal: "Re: Pay  RENT!" becomes "re pay rent".
std::string normalised_title(std::string_view title) {
  const std::string lower = util::lowercase(title);
  std::string out;
  bool in_run = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the whole character and yields a negative c for malformed UTF-8, which
    // then separates words as punctuation does.
    U8_NEXT(bytes, i, n, c);
    if (c >= 0 && alphanumeric(c)) {
      // The space is written when a new word begins, not when one ends, so the result never starts
      // or ends with a space.
      if (!in_run && !out.empty()) out += ' ';
      out.append(lower, static_cast<size_t>(start), static_cast<size_t>(i - start));
      in_run = true;
    } else {
      in_run = false;
    }
  }
  return out;
}

// Items without a check time sort first. Two without one, or with equal times, compare false both
// ways, as a sort's ordering requires.
bool watch_order(const Item& a, const Item& b) {
  if (a.next_check.has_value() != b.next_check.has_value()) return !a.next_check.has_value();
  return a.next_check && a.next_check->instant < b.next_check->instant;
}

// Dated items come first, the reverse of watch_order's treatment of missing times. Equal or
// missing due times fall back to the oldest item first.
bool commitment_order(const Item& a, const Item& b) {
  if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
  if (a.due_at && a.due_at->instant != b.due_at->instant) return a.due_at->instant < b.due_at->instant;
  return a.created_at.instant < b.created_at.instant;
}

bool proposal_order(const Item& a, const Item& b) { return a.created_at.instant > b.created_at.instant; }

std::expected<std::shared_ptr<Organizer>, std::string> Organizer::open(std::filesystem::path path,
                                                                      std::shared_ptr<host::SecretStore> secrets) {
  sweep_temp(path);
  auto items = read_inbox(path);
  // An inbox that cannot be read makes opening fail. Starting empty instead would let the next
  // save replace the file's contents.
  if (!items) return std::unexpected(std::move(items.error()));
  return std::make_shared<Organizer>(std::move(path), std::move(secrets), std::move(*items));
}

// Reads items_ without locking, so the caller must hold the mutex. An unchanged text counts as
// success without a write.
std::expected<void, std::string> Organizer::save(const std::vector<Item>& copy) const {
  // Ticks change nothing most of the time: the file is left alone then.
  if (inbox_text(copy) == inbox_text(items_)) return {};
  return write_inbox(path_, copy);
}

std::string Organizer::unused_id(const std::vector<Item>& items) {
  // Lookups take the first item of an id, so a new one must not shadow another.
  std::string id;
  do id = new_item_id();
  while (std::any_of(items.begin(), items.end(), [&](const Item& it) { return it.id == id; }));
  return id;
}

std::optional<Item> Organizer::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& it : items_)
    if (it.id == id) return it;
  return std::nullopt;
}

std::expected<void, std::string> Organizer::act(std::string_view id, const ItemAction& action,
                                                clock::LocalTime now) const {
  using A = ItemAction;
  return transaction([&](std::vector<Item>& items) -> std::expected<void, std::string> {
    Item* item = first_of(items, id);
    if (!item) return std::unexpected("No such inbox item");
    // These four actions suit only an item the owner has taken on. A proposal can be accepted,
    // dismissed or deleted.
    const bool plain = std::holds_alternative<A::Complete>(action.value) ||
                       std::holds_alternative<A::Reopen>(action.value) ||
                       std::holds_alternative<A::Snooze>(action.value) || std::holds_alternative<A::Remind>(action.value);
    if (item->is_proposal() && plain) return std::unexpected("Accept or dismiss this proposal first");
    auto remind_at = [&](const clock::LocalTime& at) -> std::expected<void, std::string> {
      // The current moment is refused, while exactly 366 days ahead is still accepted.
      if (at.instant <= now.instant || at.instant > now.instant + kMaxSnooze)
        return std::unexpected("Choose a reminder within the next year");
      // Setting a reminder also reopens a done item. notified_at must be cleared, because notices
      // gives no second reminder to an item that still has it.
      item->done = false;
      item->snoozed_until = at;
      item->pending_notice.reset();
      item->notified_at.reset();
      ++item->revision;
      return {};
    };
    if (std::holds_alternative<A::Complete>(action.value)) {
      item->done = true;
      // An undelivered notice left here would go out if the item were reopened later. next_check
      // is kept, so a reopened watch resumes its checks.
      item->pending_notice.reset();
      item->snoozed_until.reset();
      ++item->revision;
    } else if (std::holds_alternative<A::Reopen>(action.value)) {
      item->done = false;
      // kept exempts the item from expire, which would otherwise close a reopened item again once
      // its day had passed.
      item->kept = true;
      ++item->revision;
    } else if (const auto* s = std::get_if<A::Snooze>(&action.value)) {
      return remind_at(s->until);
    } else if (const auto* r = std::get_if<A::Remind>(&action.value)) {
      return remind_at(r->at);
    } else if (std::holds_alternative<A::Delete>(action.value)) {
      // Erasing makes the item pointer invalid, so this branch must not touch it afterwards.
      std::erase_if(items, [&](const Item& it) { return it.id == id; });
    } else if (const auto* a = std::get_if<A::Accept>(&action.value)) {
      auto* order = std::get_if<ItemKind::Order>(&item->watch.value);
      const bool follow_up = std::holds_alternative<ItemKind::FollowUp>(item->watch.value);
      if (!item->is_proposal() || (!order && !follow_up)) return std::unexpected("This item is not a proposal");
      if (order) {
        // The dates are checked before any field is changed, so a refusal leaves the proposal as
        // it was.
        if (auto ok = away_dates(a->away_from, a->away_until); !ok) return ok;
        order->track_wanted = a->track;
        order->away_from = a->away_from;
        order->away_until = a->away_until;
        item->status = "Accepted";
        item->fingerprint.clear();
        // A check time of now makes the accepted order due at the next due_watches call.
        item->next_check = now;
      } else {
        item->status = "Open";
        // Follow-ups have no service to check; notices moves them on by their stages, so they need
        // no check time.
        item->next_check.reset();
      }
      item->proposed = false;
      item->pending_notice.reset();
      item->notified_at.reset();
      ++item->revision;
    } else {
      // The action left over is dismissal. Unlike deletion, it keeps the item in the list, closed.
      if (!item->proposed) return std::unexpected("Only a proposal can be dismissed");
      item->done = true;
      item->status = "Dismissed";
      item->pending_notice.reset();
      item->next_check.reset();
      ++item->revision;
    }
    return {};
  });
}

// Returns copies of the open watches whose check time has come, leaving out proposals, finished
// watches and those still snoozed. A time equal to now counts as due.
std::vector<Item> Organizer::due_watches(clock::LocalTime now) const {
  std::vector<Item> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items_)
      if (!item.done && !item.proposed && !item.monitoring_finished && item.next_check &&
          item.next_check->instant <= now.instant &&
          (!item.snoozed_until || item.snoozed_until->instant <= now.instant))
        due.push_back(item);
  }
  // Sorted before the cut, so the longest overdue are kept. Those cut off keep their check time
  // and are still due at the next call.
  std::stable_sort(due.begin(), due.end(), watch_order);
  if (due.size() > kMaxDueWatches) due.resize(kMaxDueWatches);
  return due;
}

std::expected<void, std::string> Organizer::observe(const Item& seen, const CheckOutcome& outcome,
                                                    clock::LocalTime now) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<void, std::string> {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) {
      return i.id == seen.id && i.revision == seen.revision && !i.done;
    });
    // The owner changed, closed or deleted it while the check ran: the outcome is stale.
    if (it == items.end()) return {};
    Item& item = *it;
    item.last_checked = now;
    if (!outcome) {
      const std::string& e = outcome.error();
      // Stops at the maximum, since wrapping to zero would bring the wait back to its shortest.
      if (item.failures < UINT32_MAX) ++item.failures;
      // A notice is raised only when the error text changes, so a service that fails the same way
      // each time is reported once.
      if (item.last_error != e) {
        item.pending_notice = "Tracking needs attention: " + e;
        item.notified_at.reset();
      }
      item.last_error = e;
      // failures has already been raised, so the first failure waits 300 * 2 = 600 seconds, the
      // second 1200, and the sixth and later ones 19200.
      item.next_check = now.plus(kBackoffBase * (1 << std::min(item.failures, kBackoffCap)));
    } else {
      const Observation& o = *outcome;
      item.last_error.reset();
      item.failures = 0;
      // An unchanged fingerprint means no news, so a waiting notice is left alone. A changed one
      // replaces it, even with nothing. Clearing notified_at lets a new notice go out without
      // waiting for the retry gap.
      if (o.fingerprint != item.fingerprint) {
        item.pending_notice = o.notice;
        if (o.notice) item.notified_at.reset();
        item.fingerprint = o.fingerprint;
      }
      item.status = o.status;
      item.monitoring_finished = o.finished;
      // An outcome without a provider id keeps the one learned earlier.
      if (o.provider_id) item.provider_id = o.provider_id;
      // Finished takes precedence over a suggested time. Without either, flights are checked again
      // after 5 minutes and other watches after 15.
      if (o.finished)
        item.next_check.reset();
      else if (o.next_check)
        item.next_check = o.next_check;
      else
        item.next_check =
            now.plus(std::holds_alternative<ItemKind::Flight>(item.watch.value) ? kFlightRecheck : kWatchRecheck);
    }
    // A second outcome based on the same copy no longer matches and is dropped, and so is an
    // acknowledgement for a copy taken before this one.
    ++item.revision;
    return {};
  });
}

std::expected<std::vector<Item>, std::string> Organizer::expire(clock::LocalTime now) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<std::vector<Item>, std::string> {
    std::vector<Item> closed;
    for (auto& item : items) {
      // An item with a notice still to deliver or a snooze set has something left to tell the
      // owner, so it is not closed yet.
      if (item.done || item.kept || item.pending_notice || item.snoozed_until) continue;
      std::optional<clock::LocalTime> ref;
      const bool watch = !std::holds_alternative<ItemKind::Commitment>(item.watch.value) &&
                         !std::holds_alternative<ItemKind::FollowUp>(item.watch.value);
      if (std::holds_alternative<ItemKind::Commitment>(item.watch.value)) {
        ref = item.due_at;
      } else if (const auto* f = std::get_if<ItemKind::FollowUp>(&item.watch.value)) {
        // Returns and events lose their point after their day. The other follow-ups get no
        // reference time and stay open until the owner closes them.
        if (f->follow_up == FollowUpKind::Return || f->follow_up == FollowUpKind::Event) ref = item.due_at;
      } else if (item.monitoring_finished) {
        // A watch has no due date of its own here: it ages from its last check, and only once
        // monitoring has finished.
        ref = item.last_checked;
      }
      if (!ref) continue;
      // The later time counts, so a late notice is not closed on the day it arrives. Due Monday at
      // 22:00 and notified Tuesday at 00:10, the item closes on Wednesday.
      if (item.notified_at && item.notified_at->instant > ref->instant) ref = item.notified_at;
      // Calendar days are compared, not instants: an item due at 09:00 stays open for the rest of
      // that day.
      if (date_of(*ref) >= date_of(now)) continue;
      item.done = true;
      item.next_check.reset();
      ++item.revision;
      // A watch keeps the status its last check gave it.
      if (!watch) item.status = "Expired";
      closed.push_back(item);
    }
    return closed;
  });
}

// The first loop raises new notices; the second selects what to deliver, including notices that
// observe raised or that an earlier delivery failed to hand over.
std::expected<std::vector<Item>, std::string> Organizer::notices(clock::LocalTime now) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<std::vector<Item>, std::string> {
    for (auto& item : items) {
      if (item.done || item.proposed) continue;
      // A follow-up that is not snoozed is reminded by its stages alone.
      if (const auto* f = std::get_if<ItemKind::FollowUp>(&item.watch.value); f && !item.snoozed_until) {
        const auto stage = FollowUpStage::of(item.due_at, item.created_at, f->follow_up, now);
        auto fingerprint = FollowUpStage::fingerprint(stage, item.due_at);
        // The fingerprint is made from the stage and the due time, so each stage is handled once,
        // and moving the due time counts as a change.
        if (fingerprint == item.fingerprint) continue;
        item.fingerprint = std::move(fingerprint);
        // The status follows the stage even when that stage has no alert to send.
        item.status = FollowUpStage::status(stage, item.due_at);
        if (auto notice = FollowUpStage::alert(stage, f->follow_up, item.title, item.notes, item.due_at)) {
          item.pending_notice = std::move(notice);
          item.notified_at.reset();
        }
        ++item.revision;
        continue;
      }
      if (item.snoozed_until && now.instant < item.snoozed_until->instant) continue;
      // A plain reminder fires once: after delivery notified_at holds it back until a new reminder
      // or snooze clears that field.
      if (item.pending_notice || item.notified_at) continue;
      // A snooze replaces the due time, even when the due time has already passed.
      const auto& at = item.snoozed_until ? item.snoozed_until : item.due_at;
      if (!at || now.instant < at->instant) continue;
      item.pending_notice = reminder_text(item.title, item.notes);
    }
    std::vector<Item> due;
    for (auto& item : items)
      if (!item.done && item.pending_notice && (!item.snoozed_until || item.snoozed_until->instant <= now.instant) &&
          (!item.notified_at || item.notified_at->instant + kNoticeRetry <= now.instant)) {
        // Saved before anything is posted: a post that a kill cuts off from its
        // acknowledgement is looked for in "main" from this time on, not posted again.
        if (item.posted_notice != item.pending_notice && item.posting_notice != item.pending_notice) {
          // When this text is already being posted or has been posted, the first start time is
          // kept, so a search from it still covers the earlier attempt.
          item.posting_notice = item.pending_notice;
          item.posting_since = now;
        }
        // Copied after the fields above are set, so the caller holds the revision and notice text
        // that acknowledge compares.
        due.push_back(item);
      }
    return due;
  });
}

std::expected<void, std::string> Organizer::acknowledge(const Item& delivered, clock::LocalTime at) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<void, std::string> {
    for (auto& item : items)
      if (item.id == delivered.id && item.revision == delivered.revision &&
          item.pending_notice == delivered.pending_notice) {
        item.pending_notice.reset();
        item.notified_at = at;
        // expire passes over snoozed items, and a snoozed follow-up is left out of the stages in
        // notices, so a delivered snooze must be cleared.
        item.snoozed_until.reset();
        item.posting_notice.reset();
        item.posting_since.reset();
        item.posted_notice.reset();
        // Only a delivery error is settled by a delivery. A tracking error stays, as observe
        // compares the next failure with it.
        if (item.last_error == kDeliveryFailedText) item.last_error.reset();
        break;
      }
    return {};
  });
}

std::expected<void, std::string> Organizer::delivery_failed(const Item& failed, clock::LocalTime at) const {
  return transaction([&](std::vector<Item>& items) -> std::expected<void, std::string> {
    for (auto& item : items)
      if (item.id == failed.id && item.revision == failed.revision) {
        // Here notified_at marks a failed attempt. The notice stays pending, so a failure at 10:00
        // is offered again by notices from 10:15.
        item.notified_at = at;
        item.last_error = std::string(kDeliveryFailedText);
        // The retry reaches the channels again, and "main" only when it has not the notice.
        if (failed.posted_notice && failed.posted_notice == item.pending_notice) item.posted_notice = failed.posted_notice;
        break;
      }
    return {};
  });
}

std::vector<Item> Organizer::list() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::expected<Item, std::string> Organizer::create(CreateItem fields, clock::LocalTime now) const {
  fields.title = std::string(korvelith_core::utf8::trim_space(fields.title));
  if (fields.title.empty() || fields.title.size() > kMaxTitleBytes || fields.notes.size() > kMaxNotesBytes ||
      fields.source.size() > kMaxSourceBytes)
    return std::unexpected("Use a title of 1\u2013240 characters and notes under 16000 characters");
  if (fields.source_url && (fields.source_url->size() > kMaxSourceBytes || !safe_url(*fields.source_url)))
    return std::unexpected("Source links must use HTTPS or HTTP without credentials");
  if (fields.due_at && fields.due_at->instant <= now.instant) return std::unexpected("Choose a future reminder time");
  if (std::holds_alternative<ItemKind::FollowUp>(fields.watch.value))
    return std::unexpected("Follow-ups are proposed by the assistant; accept a proposal instead");
  if (std::holds_alternative<ItemKind::Order>(fields.watch.value))
    return std::unexpected("Orders are detected from email; accept a proposal instead");
  // A watch is checked against its service, so it needs the service's key, looked up
  // before the lock as the secret store may wait on the keyring.
  if (const auto* flight = std::get_if<ItemKind::Flight>(&fields.watch.value)) {
    // The form of the identifiers is checked before the key, so a mistyped one is refused without
    // opening the secret store.
    if (auto ok = identifier(flight->ident, kMaxIdentBytes); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = identifier(flight->destination, kMaxAirportBytes); !ok) return std::unexpected(std::move(ok.error()));
    // identifier has already capped the code at four bytes, which leaves three or four.
    if (flight->destination.size() < 3)
      return std::unexpected("Use a three- or four-letter destination airport code");
    // Both limits are included, so a flight that left exactly two days ago is still accepted.
    if (flight->departure_at.instant < now.instant - kDepartureBefore ||
        flight->departure_at.instant > now.instant + kDepartureAhead)
      return std::unexpected("Choose a departure within the last two days or next year");
    if (auto k = key("flightaware"); !k) return std::unexpected(std::move(k.error()));
  }
  if (const auto* package = std::get_if<ItemKind::Package>(&fields.watch.value)) {
    if (auto ok = identifier(package->tracking_id, kMaxTrackingIdBytes); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = away_dates(package->away_from, package->away_until); !ok) return std::unexpected(std::move(ok.error()));
    if (auto k = key("aftership"); !k) return std::unexpected(std::move(k.error()));
  }

  // Search, limit, id and append belong in one transaction, so that two equal requests cannot both
  // add an item.
  return transaction([&](std::vector<Item>& items) -> std::expected<Item, std::string> {
    for (const auto& it : items) {
      const bool same_due = it.due_at.has_value() == fields.due_at.has_value() &&
                            (!it.due_at || it.due_at->instant == fields.due_at->instant);
      // An equal open item is returned unchanged, and before the limit is tested, so a repeated
      // request works with a full inbox too.
      if (!it.done && it.title == fields.title && it.notes == fields.notes && it.source == fields.source &&
          it.source_url == fields.source_url && same_due && it.watch == fields.watch)
        return it;
    }
    if (items.size() >= kMaxItems) return std::unexpected("Inbox is full; delete completed items before adding more");
    Item item;
    item.id = unused_id(items);
    item.title = std::move(fields.title);
    item.notes = std::move(fields.notes);
    item.source = std::move(fields.source);
    item.source_url = std::move(fields.source_url);
    item.due_at = fields.due_at;
    item.watch = std::move(fields.watch);
    item.created_at = now;
    item.status = "Waiting";
    // A flight is first checked an hour before it leaves (at once when that has passed).
    if (const auto* flight = std::get_if<ItemKind::Flight>(&item.watch.value)) {
      // For a flight leaving at 15:00, an item made at 12:00 is first checked at 14:00, and one
      // made at 14:30 at once.
      const auto first = flight->departure_at.instant - kFlightFirstCheck;
      item.next_check = first > now.instant ? clock::LocalTime::at(first) : now;
    } else if (std::holds_alternative<ItemKind::Package>(item.watch.value)) {
      // A package is due for its first check immediately. A plain commitment gets no check time,
      // so due_watches passes over it.
      item.next_check = now;
    }
    items.push_back(item);
    return item;
  });
}

std::expected<korvelith_core::SecretString, std::string> Organizer::key(std::string_view provider) const {
  const auto entry = entry_of(provider);
  if (!entry) return std::unexpected("Unknown tracking provider");
  if (!secrets_) return std::unexpected("Cannot open tracking credentials");
  auto stored = secrets_->get(*entry);
  if (!stored) return std::unexpected("Cannot open tracking credentials");
  // The store was readable but holds nothing usable: a missing entry and a blank one give the same
  // advice.
  if (!*stored || korvelith_core::utf8::trim_space((*stored)->view()).empty())
    return std::unexpected(fmt::format("Connect {} in tracking settings first", provider));
  return std::move(**stored);
}

std::expected<void, std::string> Organizer::set_key(std::string_view provider, std::string_view input) const {
  const auto entry = entry_of(provider);
  if (!entry) return std::unexpected("Unknown tracking provider");
  // Tested before trimming, so a tab or newline at either end makes the key invalid.
  if (input.size() > kMaxTrackingKeyBytes || has_control(input)) return std::unexpected("Invalid API key");
  if (!secrets_) return std::unexpected("Could not save tracking credentials");
  const auto trimmed = korvelith_core::utf8::trim_space(input);
  // Saving a blank key is how a provider is disconnected: the entry is removed, not stored empty.
  auto saved = trimmed.empty() ? secrets_->remove(*entry) : secrets_->set(*entry, korvelith_core::SecretString(trimmed));
  if (!saved) return std::unexpected("Could not save tracking credentials");
  return {};
}

}  // namespace korvelith_agent::organizer
