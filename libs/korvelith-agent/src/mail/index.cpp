#include "korvelith_agent/mail/index.hpp"

#include "korvelith_agent/mail/dates.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/memory.hpp"  // rrf_fuse
#include "korvelith_agent/scheduler.hpp"  // the stored form of a LocalTime
#include "korvelith_agent/tools/google/accounts.hpp"  // same_address
#include "korvelith_agent/util.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <unordered_set>

template <>
struct korvelith_core::decode::Record<korvelith_agent::mail::MailEntry> {
  using T = korvelith_agent::mail::MailEntry;
  static constexpr std::string_view expecting = "struct MailEntry";
  static constexpr auto fields = std::tuple{
      required("account", &T::account), required("id", &T::id),
      required("thread_id", &T::thread_id), required("from", &T::from),
      field("to", &T::to), required("subject", &T::subject),
      required("date", &T::date), required("at", &T::at),
      field("labels", &T::labels), field("snippet", &T::snippet),
      field("summary", &T::summary), field("summarized_at", &T::summarized_at),
      field("attempts", &T::attempts), required("first_seen", &T::first_seen)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::mail::MailState> {
  using T = korvelith_agent::mail::MailState;
  static constexpr std::string_view expecting = "struct MailState";
  static constexpr auto fields = std::tuple{field("messages", &T::messages), field("withheld", &T::withheld),
                                            field("last_scan", &T::last_scan)};
};

namespace korvelith_agent::mail {

namespace fs = std::filesystem;
namespace af = korvelith_core::atomic_file;
namespace gmail = tools::google::gmail;
using korvelith_core::json::OrderedJson;

namespace {

constexpr std::string_view kFileName = "mail-index.json";

// Stored instants carry the machine's offset at them, whatever offset they were made with.
std::string stored(const clock::LocalTime& t) { return clock::LocalTime::at(t.instant).rfc3339(); }

OrderedJson optional_time(const std::optional<clock::LocalTime>& t) { return t ? OrderedJson(stored(*t)) : OrderedJson(); }

OrderedJson entries_json(const std::map<std::string, MailEntry>& entries) {
  OrderedJson out = OrderedJson::object();
  // The ids come unique and in order; an ordered object's own insert would search all the
  // keys before it each time, which at 60,000 entries is most of a save.
  auto& members = static_cast<OrderedJson::object_t::Container&>(out.get_ref<OrderedJson::object_t&>());
  members.reserve(entries.size());
  for (const auto& [id, entry] : entries) members.emplace_back(id, to_json(entry));
  return out;
}

bool same_account(std::string_view stored_account, std::string_view key) {
  return util::lowercase(stored_account) == key;
}

// A mailbox address as the index keys it.
std::string account_key(std::string_view email) { return util::lowercase(korvelith_core::utf8::trim_space(email)); }

std::size_t clamp_limit(std::uint64_t n) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, kMinLimit, kMaxLimit));
}

// Moves `from` to `to` unless `to` is taken (EEXIST). File systems without
// RENAME_NOREPLACE (NFSv3, many FUSE and CIFS mounts) answer EINVAL; there a hard link
// takes the name just as exclusively, and the old name goes after it.
int move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());  // the same file under a second name: nothing is lost
    return err;
  }
  return 0;
}

// Renames an unreadable index out of the way without replacing anything already there.
std::expected<fs::path, std::string> set_aside(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string stem = fmt::format("{}.unreadable-{:%Y%m%dT%H%M%S}Z", path.filename().string(), fmt::gmtime(now));
  for (int n = 0; n < 100; ++n) {
    fs::path aside = path.parent_path() / (n == 0 ? stem : fmt::format("{}-{}", stem, n));
    const int err = move_without_replacing(path, aside);
    if (err == 0) return aside;
    if (err != EEXIST) return std::unexpected(std::string(std::strerror(err)));
  }
  return std::unexpected(std::string("no free name to set it aside under"));
}

// The copies set aside in `dir`: what the owner's "delete my mail index" deletes with the file.
std::vector<fs::path> set_aside_copies(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  const std::string prefix = std::string(kFileName) + ".unreadable-";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return out;
}

}  // namespace

MailEntry MailEntry::from_message(std::string_view account, const gmail::FullMessage& message,
                                  const clock::LocalTime& now) {
  MailEntry e;
  e.account = std::string(account);
  e.id = message.id;
  e.thread_id = message.thread_id;
  e.from = message.from;
  e.to = message.to;
  e.subject = message.subject;
  e.date = message.date;
  e.at = parse_mail_date(message.date).value_or(now);
  e.labels = message.label_ids;
  e.snippet = gmail::clean_body(gmail::decode_entities(message.snippet), kSnippetBudget);
  e.first_seen = now;
  return e;
}

OrderedJson to_json(const MailEntry& e) {
  OrderedJson j;
  j["account"] = e.account;
  j["id"] = e.id;
  j["thread_id"] = e.thread_id;
  j["from"] = e.from;
  j["to"] = e.to;
  j["subject"] = e.subject;
  j["date"] = e.date;
  j["at"] = stored(e.at);
  j["labels"] = e.labels;
  j["snippet"] = e.snippet;
  j["summary"] = e.summary ? OrderedJson(*e.summary) : OrderedJson();
  j["summarized_at"] = optional_time(e.summarized_at);
  j["attempts"] = e.attempts;
  j["first_seen"] = stored(e.first_seen);
  return j;
}

OrderedJson to_json(const MailState& s) {
  OrderedJson j;
  j["messages"] = entries_json(s.messages);
  j["withheld"] = entries_json(s.withheld);
  j["last_scan"] = optional_time(s.last_scan);
  return j;
}

std::string state_file(const MailState& state) { return korvelith_core::json::dump_pretty(to_json(state)); }

std::expected<MailState, std::string> read_state(std::string_view bytes) {
  auto state = korvelith_core::decode::from_bytes<MailState>(bytes);
  if (!state) return std::unexpected(fmt::format("read mail index: {}", state.error().text()));
  return std::move(*state);
}

OrderedJson to_json(const MailDownload& d) {
  OrderedJson j;
  j["held"] = d.held;
  j["total"] = d.total ? OrderedJson(*d.total) : OrderedJson();
  j["accounts"] = d.accounts;
  return j;
}

OrderedJson to_json(const MailIndexStatus& s) {
  OrderedJson j;
  j["enabled"] = s.enabled;
  j["limit"] = s.limit;
  j["messages"] = s.messages;
  j["summarized"] = s.summarized;
  j["pending"] = s.pending;
  j["unembedded"] = s.unembedded;
  j["target"] = s.target;
  j["downloading"] = s.downloading ? to_json(*s.downloading) : OrderedJson();
  if (s.save_error) j["save_error"] = *s.save_error;
  return j;
}

OrderedJson switched_off_status(uint64_t limit) {
  MailIndexStatus s;
  s.limit = clamp_limit(limit);
  return to_json(s);
}

// ---- opening and saving ----------------------------------------------------------------

MailIndexer::MailIndexer(fs::path path, fs::path vectors, std::optional<std::chrono::seconds> every,
                         std::size_t limit, bool enabled, MailState state)
    : path_(std::move(path)),
      vectors_(std::make_unique<memory_index::MemoryIndex>(std::move(vectors))),
      every_(every),
      state_(std::move(state)),
      limit_(limit),
      enabled_(enabled) {
  count_locked();
}

void MailIndexer::count_locked() {
  Counts c;
  c.messages = state_.messages.size();
  for (const auto& [id, entry] : state_.messages) {
    if (entry.summary) ++c.summarized;
    if (entry.needs_summary()) ++c.pending;
  }
  std::lock_guard counts_lock(counts_mu_);
  counts_ = c;
}

std::uint64_t MailIndexer::pending() const {
  std::lock_guard counts_lock(counts_mu_);
  return counts_.pending;
}

std::expected<std::shared_ptr<MailIndexer>, std::string> MailIndexer::open(const fs::path& state_dir,
                                                                           const config::MailConfig& config) {
  const fs::path path = state_dir / kFileName;
  MailState state;
  std::optional<std::string> unreadable;  // why the file is no index
  if (auto text = util::read_text(path); !text) {
    if (text.error().code == std::errc::illegal_byte_sequence)
      unreadable = text.error().message;
    else if (!text.error().not_found())
      return std::unexpected(std::move(text.error().message));
  } else if (auto read = read_state(*text); !read) {
    unreadable = std::move(read.error());
  } else {
    state = std::move(*read);
  }
  auto every = config.interval();
  if (!every) return std::unexpected(std::move(every.error()));
  const bool enabled = config.enabled && every->has_value();
  // An unreadable file would otherwise keep the whole assistant from opening until the
  // owner mended it; the mirrors hold everything but the summaries, so the next scan
  // rebuilds the index, and the old file stays for whoever wants to look at it. A
  // switched-off index keeps no mail at all: clear() below deletes the file instead.
  if (unreadable && enabled) {
    auto aside = set_aside(path);
    if (!aside) return std::unexpected(fmt::format("{} (setting it aside failed: {})", *unreadable, aside.error()));
    korvelith_core::log::line("assistant", fmt::format("mail index: {} could not be read, so it was set aside as {}",
                                                       path.string(), aside->string()));
  }
  std::shared_ptr<MailIndexer> index(new MailIndexer(path, state_dir / "memory" / ".mail", *every,
                                                     clamp_limit(config.limit), enabled, std::move(state)));
  if (!enabled)
    if (auto cleared = index->clear(); !cleared) return std::unexpected(std::move(cleared.error()));
  return index;
}

void MailIndexer::changed_locked() {
  revision_.fetch_add(1);
  // Counted before the write: the change stands in memory whether or not it is saved.
  count_locked();
}

std::expected<void, std::string> MailIndexer::persist() {
  changed_locked();
  return write_locked();
}

std::expected<void, std::string> MailIndexer::persist_soon(std::optional<clock::Instant> at) {
  changed_locked();
  const bool due = unsaved_locked() || !last_save_at_ || (at && *at - *last_save_at_ >= kSummarySaveEvery);
  if (!due) {
    waiting_save_ = true;
    return {};
  }
  if (at) last_save_at_ = *at;
  return write_locked();
}

std::expected<void, std::string> MailIndexer::flush() {
  std::lock_guard lock(state_mu_);
  if (!waiting_save_) return {};
  return write_locked();
}

std::expected<void, std::string> MailIndexer::write_locked() {
  // Whatever waited goes with this save, or stays owed as its failure (the next save of a
  // summary is then due at once).
  waiting_save_ = false;
  // The status keeps only the cause; the caller's text says what failed.
  if (auto made = util::ensure_private_dir(path_.parent_path()); !made) {
    note_save(made.error().message);
    return std::unexpected(fmt::format("save mail index: {}", made.error().message));
  }
  if (auto written = af::write(path_, state_file(state_), af::Mode::Private); !written) {
    note_save(written.error().message);
    return std::unexpected(fmt::format("save mail index: {}", written.error().message));
  }
  note_save(std::nullopt);
  return {};
}

void MailIndexer::note_save(std::optional<std::string> error) {
  std::lock_guard counts_lock(counts_mu_);
  if (save_error_ == error) return;
  save_error_ = std::move(error);
  save_changes_.fetch_add(1);
}

bool MailIndexer::unsaved_locked() const {
  std::lock_guard counts_lock(counts_mu_);
  return save_error_.has_value();
}

// ---- scanning --------------------------------------------------------------------------

std::expected<std::size_t, std::string> MailIndexer::scan(const mailbox::Mailboxes& mailboxes,
                                                          std::span<const std::string> accounts,
                                                          const clock::LocalTime& now,
                                                          std::optional<std::uint64_t> requests_seen) {
  // Read before the generation: a request made after this point asks for another scan.
  const std::uint64_t requests = requests_seen.value_or(rescans_.load());
  const std::uint64_t generation = mailboxes.generation();
  const std::size_t limit = limit_.load();
  std::lock_guard lock(state_mu_);
  // Switched off while this scan waited for the lock: the clear has run or waits for it, and
  // nothing read from the mirrors may be written after it.
  if (!active()) return 0;
  decltype(downloads_) downloads;
  std::size_t added = 0;
  bool changed = false;  // for `stale`
  for (const auto& address : accounts) {
    const std::string key = util::lowercase(address);
    // The mirror is read in place, under its read lock: a copy of a large mailbox for
    // every scan would cost more than the scan.
    (void)mailboxes.read_view(key, [&](const mailbox::Store& mirror) {
      if (!mirror.state.backfill_complete) {
        downloads[key] = {mirror.index.size(), mirror.state.backfill_total};
        return false;
      }
      // Each date is parsed once; undated messages go last, ties keep the view's order.
      struct Ranked {
        std::optional<clock::Instant> at;
        const gmail::FullMessage* message;
      };
      std::vector<Ranked> ranked;
      ranked.reserve(mirror.index.size());
      for (const auto& [id, m] : mirror.index) {
        if (std::ranges::find(m.label_ids, "SENT") != m.label_ids.end()) continue;
        auto at = parse_mail_date(m.date);
        ranked.push_back({at ? std::optional(at->instant) : std::nullopt, &m});
      }
      std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
        if (a.at && b.at) return *a.at > *b.at;
        return a.at.has_value() && !b.at.has_value();
      });
      if (ranked.size() > limit) ranked.resize(limit);

      std::unordered_set<std::string_view> kept;
      for (const auto& r : ranked) kept.insert(r.message->id);
      for (auto it = state_.messages.begin(); it != state_.messages.end();) {
        if (it->second.account == key && !kept.contains(it->first)) {
          it = state_.messages.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      for (const auto& r : ranked) {
        const gmail::FullMessage& m = *r.message;
        if (auto found = state_.messages.find(m.id); found != state_.messages.end()) {
          if (found->second.labels != m.label_ids) {
            found->second.labels = m.label_ids;
            changed = true;
          }
          continue;
        }
        MailEntry entry;
        if (auto held = state_.withheld.find(m.id);
            held != state_.withheld.end() && same_account(held->second.account, key)) {
          entry = std::move(held->second);
          state_.withheld.erase(held);
          if (entry.labels != m.label_ids) {
            entry.labels = m.label_ids;
            changed = true;
          }
        } else {
          entry = MailEntry::from_message(key, m, now);
        }
        if (entry.needs_summary()) ++added;
        state_.messages.emplace(m.id, std::move(entry));
      }
      changed |= std::erase_if(state_.withheld, [&](const auto& kv) { return same_account(kv.second.account, key); }) > 0;
      return true;
    });
  }
  if (changed) stale_.store(true);
  {
    std::lock_guard downloads_lock(downloads_mu_);
    downloads_ = std::move(downloads);
  }
  state_.last_scan = now;
  last_save_at_ = now.instant;
  if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  scanned_.store(generation + 1);
  // A request that came while this scan ran: its own clearing may have come before the
  // mark above, so the mark goes again. One that comes after this check clears it itself.
  if (rescans_.load() != requests) scanned_.store(0);
  return added;
}

std::optional<std::uint64_t> MailIndexer::scanned() const {
  const std::uint64_t mark = scanned_.load();
  if (mark == 0) return std::nullopt;
  return mark - 1;
}

bool MailIndexer::exchange_enabled(bool on) {
  const bool was = enabled_.exchange(on);
  clear_scan_mark();
  return was;
}

std::expected<void, std::string> MailIndexer::set_limit(std::size_t n) {
  const std::size_t limit = clamp_limit(n);
  if (limit_.exchange(limit) == limit) return {};
  clear_scan_mark();
  std::lock_guard lock(state_mu_);
  std::map<std::string_view, std::vector<std::pair<clock::Instant, std::string_view>>> by_account;
  for (const auto& [id, entry] : state_.messages) by_account[entry.account].emplace_back(entry.at.instant, id);
  std::vector<std::string> drop;
  for (auto& [account, pairs] : by_account) {
    if (pairs.size() <= limit) continue;
    std::ranges::sort(pairs);
    for (std::size_t i = 0; i < pairs.size() - limit; ++i) drop.emplace_back(pairs[i].second);
  }
  if (drop.empty()) return {};
  for (const auto& id : drop) state_.messages.erase(id);
  stale_.store(true);
  return persist();
}

MailIndexStatus MailIndexer::status() const {
  MailIndexStatus s;
  s.enabled = active();
  s.limit = limit_.load();
  s.unembedded = unembedded_.load();
  // Never the state mutex: a scan holds it across its whole run, its save included.
  {
    std::lock_guard counts_lock(counts_mu_);
    s.messages = s.target = counts_.messages;
    s.summarized = counts_.summarized;
    s.pending = counts_.pending;
    s.save_error = save_error_;
  }
  std::lock_guard downloads_lock(downloads_mu_);
  if (!downloads_.empty()) {
    MailDownload d;
    d.total = 0;
    for (const auto& [account, counts] : downloads_) {
      d.held += counts.first;
      if (d.total && counts.second)
        *d.total += *counts.second;
      else
        d.total.reset();
    }
    d.accounts = downloads_.size();
    s.downloading = d;
  }
  return s;
}

std::expected<void, std::string> MailIndexer::clear() {
  {
    std::lock_guard lock(state_mu_);
    const bool had = !state_.messages.empty() || state_.last_scan.has_value();
    state_ = MailState{};
    // Nothing is owed to a file that is deleted: a flush must not write it again.
    waiting_save_ = false;
    count_locked();
    revision_.fetch_add(1);
    clears_.fetch_add(1);
    std::error_code ec;
    const bool exists = fs::symlink_status(path_, ec).type() != fs::file_type::not_found;
    if (had || exists) {
      if (!fs::remove(path_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("clear mail index: {}", ec.message()));
    }
    // Set-aside copies hold the same subjects, senders and summaries.
    const auto copies = set_aside_copies(path_.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("clear mail index: {}", ec.message()));
    for (const auto& copy : copies) {
      if (!fs::remove(copy, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("clear mail index: {}", ec.message()));
    }
    // Nothing is held and no file is left: nothing is behind any more. Still under the
    // lock, so a save that fails after the clear keeps its failure.
    note_save(std::nullopt);
  }
  vectors_->clear();
  unembedded_.store(0);
  stale_.store(false);
  clear_scan_mark();
  return {};
}

// ---- the summary queue and single entries ------------------------------------------------

std::vector<MailEntry> MailIndexer::next_to_summarize(std::size_t n) const {
  std::lock_guard lock(state_mu_);
  std::vector<const MailEntry*> waiting;
  for (const auto& [id, entry] : state_.messages)
    if (entry.needs_summary()) waiting.push_back(&entry);
  const auto newer = [](const MailEntry* a, const MailEntry* b) {
    if (a->at.instant != b->at.instant) return a->at.instant > b->at.instant;
    return a->id < b->id;
  };
  const std::size_t take = std::min(n, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(take), waiting.end(), newer);
  std::vector<MailEntry> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*waiting[i]);
  return out;
}

std::expected<void, std::string> MailIndexer::record_summary(std::string_view id, std::string summary,
                                                             const clock::LocalTime& at) {
  std::lock_guard lock(state_mu_);
  if (auto it = state_.messages.find(std::string(id)); it != state_.messages.end()) {
    it->second.summary = std::move(summary);
    it->second.summarized_at = at;
  }
  return persist_soon(at.instant);
}

std::expected<void, std::string> MailIndexer::note_attempt(std::string_view id) {
  std::lock_guard lock(state_mu_);
  if (auto it = state_.messages.find(std::string(id)); it != state_.messages.end() && it->second.attempts < UINT32_MAX)
    ++it->second.attempts;
  return persist_soon(std::nullopt);
}

std::expected<void, std::string> MailIndexer::remove(std::string_view id) {
  std::lock_guard lock(state_mu_);
  if (state_.messages.erase(std::string(id)) == 0) return {};
  stale_.store(true);
  return persist();
}

std::optional<MailEntry> MailIndexer::get(std::string_view id) const {
  std::lock_guard lock(state_mu_);
  if (auto it = state_.messages.find(std::string(id)); it != state_.messages.end()) return it->second;
  return std::nullopt;
}

std::expected<MailEntry, std::string> MailIndexer::upsert(MailEntry entry) {
  std::vector<MailEntry> one;
  one.push_back(std::move(entry));
  auto stored = upsert_all(std::move(one));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->front());
}

std::expected<std::vector<MailEntry>, std::string> MailIndexer::upsert_all(std::vector<MailEntry> entries,
                                                                           bool* inserted) {
  if (inserted) *inserted = false;
  std::lock_guard lock(state_mu_);
  // Switched off since the caller looked: the clear has run or waits, and nothing read from
  // the mail may be written after it. The caller still gets the entries it read.
  if (!active()) return entries;
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  bool changed = false;
  for (auto& entry : entries) {
    const std::string& id = ids.emplace_back(entry.id);
    // A stored entry wins and changes nothing.
    if (state_.messages.contains(id)) continue;
    auto held = state_.withheld.find(id);
    if (held != state_.withheld.end() &&
        korvelith_core::utf8::ascii_lower(held->second.account) == korvelith_core::utf8::ascii_lower(entry.account)) {
      state_.messages.emplace(id, std::move(held->second));
      state_.withheld.erase(held);
    } else {
      state_.messages.emplace(id, std::move(entry));
    }
    changed = true;
  }
  if (inserted) *inserted = changed;
  // One save for the whole batch; none when nothing changed, unless an earlier one failed
  // and the file is still behind what this answer reports as stored.
  if (changed || unsaved_locked())
    if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  std::vector<MailEntry> stored;
  stored.reserve(ids.size());
  for (const auto& id : ids) stored.push_back(state_.messages.at(id));
  return stored;
}

// ---- accounts --------------------------------------------------------------------------

std::expected<std::size_t, std::string> MailIndexer::purge_account(std::string_view email) {
  const std::string key = account_key(email);
  std::lock_guard lock(state_mu_);
  const auto of_key = [&](const auto& kv) { return same_account(kv.second.account, key); };
  const std::size_t removed = std::erase_if(state_.messages, of_key) + std::erase_if(state_.withheld, of_key);
  {
    std::lock_guard downloads_lock(downloads_mu_);
    downloads_.erase(key);
  }
  if (removed == 0) return 0;
  stale_.store(true);
  if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  return removed;
}

std::expected<std::size_t, std::string> MailIndexer::forget_account(std::string_view email) {
  const std::string key = account_key(email);
  std::lock_guard lock(state_mu_);
  std::size_t moved = 0;
  for (auto it = state_.messages.begin(); it != state_.messages.end();) {
    if (same_account(it->second.account, key)) {
      state_.withheld.insert_or_assign(it->first, std::move(it->second));
      it = state_.messages.erase(it);
      ++moved;
    } else {
      ++it;
    }
  }
  {
    std::lock_guard downloads_lock(downloads_mu_);
    downloads_.erase(key);
  }
  if (moved == 0) return 0;
  if (auto saved = persist(); !saved) return std::unexpected(std::move(saved.error()));
  return moved;
}

// ---- listing and search ----------------------------------------------------------------

bool MailFilter::keeps(const MailEntry& entry, const clock::LocalTime& now) const {
  using tools::google::same_address;
  if (account && !same_address(entry.account, *account)) return false;
  if (accounts && std::none_of(accounts->begin(), accounts->end(),
                               [&](const std::string& a) { return same_address(entry.account, a); }))
    return false;
  // Wider than the clock's nanoseconds: a window of some 300 years (a model's "all") and
  // the age of a very old date both overflow them.
  if (days) {
    const __int128 age = static_cast<__int128>(now.instant.time_since_epoch().count()) -
                         entry.at.instant.time_since_epoch().count();
    if (!(age < static_cast<__int128>(*days) * 86'400 * 1'000'000'000)) return false;
  }
  if (after && entry.at.instant < after->instant) return false;
  if (before && !(entry.at.instant < before->instant)) return false;
  return true;
}

namespace {

// Newest first; equal instants in ascending id order.
bool newer(const MailEntry* a, const MailEntry* b) {
  if (a->at.instant != b->at.instant) return a->at.instant > b->at.instant;
  return a->id < b->id;
}

std::vector<const MailEntry*> newest_first(const std::map<std::string, MailEntry>& messages) {
  std::vector<const MailEntry*> out;
  out.reserve(messages.size());
  for (const auto& [id, entry] : messages) out.push_back(&entry);
  std::sort(out.begin(), out.end(), newer);
  return out;
}

std::uint64_t unix_ms(const clock::LocalTime& t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.instant.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The vector query's view of the entries, under the state mutex.
class FilteredEntries final : public memory_index::MailEntries {
 public:
  FilteredEntries(const std::map<std::string, MailEntry>& messages, const MailFilter& filter,
                  const clock::LocalTime& now)
      : messages_(messages), filter_(filter), now_(now) {}
  bool has_entry(std::string_view id) const override { return messages_.find(std::string(id)) != messages_.end(); }
  bool keeps(std::string_view id) const override {
    auto it = messages_.find(std::string(id));
    return it != messages_.end() && filter_.keeps(it->second, now_);
  }

 private:
  const std::map<std::string, MailEntry>& messages_;
  const MailFilter& filter_;
  const clock::LocalTime& now_;
};

}  // namespace

std::vector<MailEntry> MailIndexer::recent(const MailFilter& filter, std::size_t limit,
                                           const clock::LocalTime& now) const {
  std::lock_guard lock(state_mu_);
  std::vector<MailEntry> out;
  for (const MailEntry* entry : newest_first(state_.messages)) {
    if (out.size() >= limit) break;
    if (filter.keeps(*entry, now)) out.push_back(*entry);
  }
  return out;
}

std::shared_ptr<const bm25::Bm25<std::string>> MailIndexer::keyword_index_locked() const {
  std::lock_guard cache(keyword_mu_);
  const std::uint64_t revision = revision_.load();
  if (keyword_cache_ && keyword_revision_ == revision) return keyword_cache_;
  std::vector<bm25::Document<std::string>> docs;
  docs.reserve(state_.messages.size());
  for (const MailEntry* entry : newest_first(state_.messages)) {
    const std::string_view body = entry->summary ? std::string_view(*entry->summary) : std::string_view(entry->snippet);
    docs.push_back(bm25::Document<std::string>{
        entry->id, {bm25::Field{entry->subject, 2.0f}, bm25::Field{entry->from, 1.0f}, bm25::Field{body, 1.0f}}});
  }
  keyword_cache_ = std::make_shared<const bm25::Bm25<std::string>>(bm25::Bm25<std::string>::build(std::move(docs)));
  keyword_revision_ = revision;
  return keyword_cache_;
}

std::shared_ptr<const bm25::Bm25<std::string>> MailIndexer::keyword_index() const {
  std::lock_guard lock(state_mu_);
  return keyword_index_locked();
}

std::vector<std::string> MailIndexer::keyword_search(std::string_view query, const MailFilter& filter,
                                                     const clock::LocalTime& now, std::size_t limit) const {
  std::lock_guard lock(state_mu_);
  const auto index = keyword_index_locked();
  const auto scored = index->search(query, limit, [&](const std::string& id) {
    auto it = state_.messages.find(id);
    return it != state_.messages.end() && filter.keeps(it->second, now);
  });
  std::vector<std::string> ids;
  ids.reserve(scored.size());
  for (const auto& s : scored) ids.push_back(s.key);
  return ids;
}

std::vector<memory_index::Source> MailIndexer::sources() const {
  std::lock_guard lock(state_mu_);
  std::vector<memory_index::Source> out;
  out.reserve(state_.messages.size() + state_.withheld.size());
  for (const auto* entries : {&state_.messages, &state_.withheld})
    for (const auto& [id, entry] : *entries) {
      std::string text = fmt::format("From: {}\nSubject: {}\n{}", entry.from, entry.subject,
                                     entry.summary ? *entry.summary : entry.snippet);
      const std::uint64_t len = text.size();
      memory_index::Source source{fmt::format("mail/{}/{}", entry.account, entry.id), {}, {}};
      source.stamp = memory_index::Stamp{unix_ms(entry.summarized_at ? *entry.summarized_at : entry.first_seen), len};
      source.chunks.push_back(memory_index::Chunk{std::move(text), std::nullopt, 1});
      out.push_back(std::move(source));
    }
  return out;
}

korvelith_core::rt::Task<std::expected<memory_index::RefreshCounts, std::string>> MailIndexer::refresh_index(
    std::shared_ptr<const embed::Embedder> embedder) {
  // Both read before the sources: a clear or a change landing during the embedding wait
  // shows as a moved count afterwards.
  const std::uint64_t clears = clears_.load();
  const std::uint64_t revision = revision_.load();
  auto taking = korvelith_core::rt::blocking([this] { return sources(); });
  std::vector<memory_index::Source> current = co_await std::move(taking);
  auto refreshing = vectors_->refresh(std::move(current), std::move(embedder), kMailEmbedBudget);
  auto refreshed = co_await std::move(refreshing);
  if (clears_.load() != clears) {
    // The commit wrote the names and texts of mail the owner has just cleared.
    auto clearing = korvelith_core::rt::blocking([this] { vectors_->clear(); });
    co_await std::move(clearing);
    co_return std::unexpected(std::string("the mail index was cleared"));
  }
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  unembedded_.store(refreshed->pending);
  // A scan, purge or removal since the sources were taken keeps its mark for the next
  // refresh; the writers set it under the same mutex, which a scan holds while it reads
  // every mirror and saves: off the runtime's threads.
  auto marking = korvelith_core::rt::blocking([this, revision] {
    std::lock_guard lock(state_mu_);
    if (revision_.load() == revision) stale_.store(false);
  });
  co_await std::move(marking);
  co_return *refreshed;
}

std::vector<MailHit> MailIndexer::fused_hits(const std::vector<std::vector<std::string>>& lists,
                                             std::size_t limit) const {
  std::vector<MailHit> hits;
  for (auto& [id, score] : memory::rrf_fuse(lists, limit))
    if (auto it = state_.messages.find(id); it != state_.messages.end()) hits.push_back(MailHit{it->second, score});
  return hits;
}

korvelith_core::rt::Task<MailSearch> MailIndexer::search(std::string query, MailFilter filter, clock::LocalTime now,
                                                         std::size_t limit,
                                                         std::shared_ptr<const embed::Embedder> embedder) {
  MailSearch out;
  // Building the keyword index over every entry and the vector query both read and sort
  // the whole index: the blocking pool's work.
  auto keywords = korvelith_core::rt::blocking([&] { return keyword_search(query, filter, now, kSearchLeg); });
  const std::vector<std::string> keyword = co_await std::move(keywords);
  auto keyword_only = [&](std::optional<std::string> error) -> korvelith_core::rt::Task<void> {
    auto fusing = korvelith_core::rt::blocking([&] {
      std::lock_guard lock(state_mu_);
      return fused_hits({keyword}, limit);
    });
    out.hits = co_await std::move(fusing);
    if (error) out.note = fmt::format("semantic search unavailable: {}", *error);
  };
  if (!embedder) {
    auto fallback = keyword_only(std::nullopt);
    co_await std::move(fallback);
    co_return out;
  }
  auto refreshing = refresh_index(embedder);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    auto fallback = keyword_only(std::move(refreshed.error()));
    co_await std::move(fallback);
    co_return out;
  }
  out.unembedded = refreshed->pending;
  auto embedding = embedder->embed({query});
  auto vectors = co_await std::move(embedding);
  if (!vectors) {
    auto fallback = keyword_only(std::move(vectors.error()));
    co_await std::move(fallback);
    co_return out;
  }
  const embed::Vector qv = vectors->empty() ? embed::Vector{} : std::move(vectors->front());
  const std::size_t k = filter.dated() ? kDatedCandidates : kSearchLeg;
  auto querying = korvelith_core::rt::blocking([&] {
    std::lock_guard lock(state_mu_);
    const auto semantic = memory_index::select_mail_hits(vectors_->query(qv, k),
                                                         FilteredEntries(state_.messages, filter, now), kSearchLeg);
    return fused_hits({keyword, semantic}, limit);
  });
  out.hits = co_await std::move(querying);
  out.semantic = true;
  co_return out;
}

}  // namespace korvelith_agent::mail
