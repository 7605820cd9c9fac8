/*
 * Keeps inbox items in a list guarded by one mutex and renders them as JSON. create checks its
 * fields first, then, under the lock, returns an equal open item or appends a new one; list and
 * put take the same lock. A flight or package watch also needs a stored credential, which key
 * reads from the secret store and set_key writes or removes under the same entry name. create, key
 * and set_key report failure as text in std::expected.
 */
#include "korvelith_agent/organizer.hpp"

#include <fmt/format.h>
#include <korvelith_core/url.hpp>

#include <algorithm>

#include "korvelith_agent/scheduler/jobs.hpp"
#include "korvelith_agent/tools/workspace.hpp"

namespace korvelith_agent::organizer {

namespace {

constexpr size_t kMaxTitleBytes = 240;
constexpr size_t kMaxNotesBytes = 16'000;
constexpr size_t kMaxSourceBytes = 2'000;

// An http or https link that names no user or password.
bool safe_url(std::string_view text) {
  auto url = korvelith_core::url::parse(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->username.empty() && url->password.empty();
}

// Only a provider in kTrackingProviders gets an entry name, so a caller's text cannot reach other
// entries of the secret store. A listed "x" becomes "tracking-x".
std::optional<std::string> entry_of(std::string_view provider) {
  if (std::find(std::begin(kTrackingProviders), std::end(kTrackingProviders), provider) ==
      std::end(kTrackingProviders))
    return std::nullopt;
  return "tracking-" + std::string(provider);
}

// Bytes are compared as unsigned char, because where plain char is signed, 0xc2 would be negative
// and count as below 0x20.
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

// watch_json indexes this by the numeric value of FollowUp::kind, so the order here must follow
// the order of that enum.
constexpr std::string_view kFollowUpKinds[] = {"reply", "deadline", "return", "event", "task"};

// The visitor has one overload for each kind of watch and no catch-all, so a new kind does not
// compile until it is given a JSON form here.
korvelith_core::json::OrderedJson watch_json(const Watch& watch) {
  struct Write {
    korvelith_core::json::OrderedJson operator()(const Watch::Commitment&) const { return {{"kind", "commitment"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::FollowUp& f) const {
      return {{"kind", "follow_up"}, {"follow_up", kFollowUpKinds[static_cast<size_t>(f.kind)]}};
    }
    korvelith_core::json::OrderedJson operator()(const Watch::Flight&) const { return {{"kind", "flight"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::Package&) const { return {{"kind", "package"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::Order& o) const {
      return {{"kind", "order"}, {"merchant", o.merchant}};
    }
  };
  return std::visit(Write{}, watch.value);
}

}  // namespace

korvelith_core::json::OrderedJson to_json(const Item& item) {
  korvelith_core::json::OrderedJson j;
  j["id"] = item.id;
  j["title"] = item.title;
  j["notes"] = item.notes;
  j["source"] = item.source;
  // An unset link or due time leaves its key out of the object instead of writing null.
  if (item.source_url) j["source_url"] = *item.source_url;
  if (item.due_at) j["due_at"] = item.due_at->rfc3339();
  j["watch"] = watch_json(item.watch);
  j["created_at"] = item.created_at.rfc3339();
  j["done"] = item.done;
  j["status"] = item.status;
  j["proposed"] = item.proposed;
  return j;
}

std::vector<Item> Organizer::list() const {
  std::lock_guard lock(mu_);
  return items_;
}

// Replaces the first item with the same id, or appends when there is none. The kMaxItems limit is
// applied in create, not here.
void Organizer::put(Item item) const {
  std::lock_guard lock(mu_);
  for (auto& it : items_)
    if (it.id == item.id) {
      it = std::move(item);
      return;
    }
  items_.push_back(std::move(item));
}

std::expected<Item, std::string> Organizer::create(CreateItem fields, clock::LocalTime now) const {
  // Trimmed before anything else, so the length limit and the duplicate search both see the title
  // as it will be stored.
  fields.title = std::string(tools::workspace::trim_space(fields.title));
  // Sizes are bytes, not letters: 80 characters of three bytes each already fill the 240 of a
  // title.
  if (fields.title.empty() || fields.title.size() > kMaxTitleBytes || fields.notes.size() > kMaxNotesBytes ||
      fields.source.size() > kMaxSourceBytes)
    return std::unexpected("Use a title of 1\u2013240 characters and notes under 16000 characters");
  if (fields.source_url && (fields.source_url->size() > kMaxSourceBytes || !safe_url(*fields.source_url)))
    return std::unexpected("Source links must use HTTPS or HTTP without credentials");
  if (fields.due_at && fields.due_at->instant <= now.instant) return std::unexpected("Choose a future reminder time");
  if (std::holds_alternative<Watch::FollowUp>(fields.watch.value))
    return std::unexpected("Follow-ups are proposed by the assistant; accept a proposal instead");
  if (std::holds_alternative<Watch::Order>(fields.watch.value))
    return std::unexpected("Orders are detected from email; accept a proposal instead");
  // A watch is checked against its service, so it needs the service's key first.
  if (std::holds_alternative<Watch::Flight>(fields.watch.value))
    if (auto k = key("flightaware"); !k) return std::unexpected(std::move(k.error()));
  if (std::holds_alternative<Watch::Package>(fields.watch.value))
    if (auto k = key("aftership"); !k) return std::unexpected(std::move(k.error()));

  // The duplicate search, the size limit, the choice of id and the append share one lock.
  // Otherwise two equal requests could both find no match and both append.
  std::lock_guard lock(mu_);
  for (const auto& it : items_) {
    // Two unset times match, and set ones match by instant, whatever zone they are shown in. The
    // has_value comparison comes first so that the second time is dereferenced only when it is
    // set.
    const bool same_due = it.due_at.has_value() == fields.due_at.has_value() &&
                          (!it.due_at || it.due_at->instant == fields.due_at->instant);
    // Done items are passed over, so finished work can be entered again. A match returns before
    // the limit below, so repeating a request succeeds even with a full inbox.
    if (!it.done && it.title == fields.title && it.notes == fields.notes && it.source == fields.source &&
        it.source_url == fields.source_url && same_due && it.watch == fields.watch)
      return it;
  }
  if (items_.size() >= kMaxItems)
    return std::unexpected("Inbox is full; delete completed items before adding more");
  Item item;
  // The first four characters of the job id give way to "item-", and ids are drawn until no item
  // in the list has the same one.
  do item.id = "item-" + scheduler::new_job_id().substr(4);
  while (std::any_of(items_.begin(), items_.end(), [&](const Item& it) { return it.id == item.id; }));
  item.title = std::move(fields.title);
  item.notes = std::move(fields.notes);
  item.source = std::move(fields.source);
  item.source_url = std::move(fields.source_url);
  item.due_at = fields.due_at;
  item.watch = std::move(fields.watch);
  item.created_at = now;
  item.status = "Waiting";
  items_.push_back(item);
  return item;
}

// The store answers on two levels: an outer error when it cannot be read, and an empty optional
// when it holds no such entry. A blank key counts as no key.
std::expected<korvelith_core::SecretString, std::string> Organizer::key(std::string_view provider) const {
  const auto entry = entry_of(provider);
  if (!entry) return std::unexpected("Unknown tracking provider");
  if (!secrets_) return std::unexpected("Cannot open tracking credentials");
  auto stored = secrets_->get(*entry);
  if (!stored) return std::unexpected("Cannot open tracking credentials");
  if (!*stored || tools::workspace::trim_space((*stored)->view()).empty())
    return std::unexpected(fmt::format("Connect {} in tracking settings first", provider));
  return std::move(**stored);
}

std::expected<void, std::string> Organizer::set_key(std::string_view provider, std::string_view input) const {
  const auto entry = entry_of(provider);
  if (!entry) return std::unexpected("Unknown tracking provider");
  // The control check runs on the input before trimming, so a key pasted with a trailing newline
  // is refused, not cleaned up.
  if (input.size() > kMaxTrackingKeyBytes || has_control(input)) return std::unexpected("Invalid API key");
  if (!secrets_) return std::unexpected("Could not save tracking credentials");
  const auto trimmed = tools::workspace::trim_space(input);
  // Blank input removes the entry, after which key asks the owner to connect the provider again.
  auto saved = trimmed.empty() ? secrets_->remove(*entry) : secrets_->set(*entry, korvelith_core::SecretString(trimmed));
  if (!saved) return std::unexpected("Could not save tracking credentials");
  return {};
}

}  // namespace korvelith_agent::organizer
