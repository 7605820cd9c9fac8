#include "korvelith_agent/mail/mailbox.hpp"

#include "korvelith_agent/util.hpp"

#include <korvelith_core/decode.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace korvelith_agent::mailbox {

namespace decode = korvelith_core::decode;
namespace rt = korvelith_core::rt;

namespace {

template <class T>
std::optional<T> read_file_as(const std::filesystem::path& path) {
  auto text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  auto value = decode::from_bytes<T>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Messages that reached messages/ after the index was last saved (the app was stopped
// during a download) are whole files, written through a rename: they are taken in as
// they are rather than fetched again. Only those written since that save: the files keep
// the labels a message had when fetched (changes go to the index alone), so an older file
// the index does not hold is no news. Without an index (`saved` none: a download saves
// one before its first fetch, so the index was lost) the mirror starts over and nothing
// is taken in. What a write cut short left behind (the rename's
// temporary file, a whole mail body) goes either way. No run of the account is going
// yet. A file that does not read as a message is left for its next fetch to replace.
void take_in_messages(const std::filesystem::path& dir, Store& store,
                      std::optional<std::filesystem::file_time_type> saved) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (!std::filesystem::is_regular_file(it->symlink_status(kind_ec))) continue;
    if (name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    if (!saved || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!usable_message_id(id) || store.index.contains(id)) continue;
    std::error_code time_ec;
    const auto written = std::filesystem::last_write_time(it->path(), time_ec);
    // The same instant counts as since: the clock the times come from is coarse.
    if (time_ec || written < *saved) continue;
    auto message = read_file_as<FullMessage>(it->path());
    if (!message || message->id != id) continue;
    message->body.clear();
    message->body.shrink_to_fit();
    store.index.emplace(id, std::move(*message));
  }
}

Store read_store_files(const std::filesystem::path& folder) {
  Store store;
  const auto index_path = folder / "index.json";
  std::error_code time_ec;
  const auto saved = std::filesystem::last_write_time(index_path, time_ec);
  auto index = read_file_as<std::map<std::string, FullMessage>>(index_path);
  store.labels = read_file_as<std::vector<Label>>(folder / "labels.json").value_or(std::vector<Label>{});
  // A mirror without its index starts over with a fresh download, whatever its state said.
  std::optional<std::filesystem::file_time_type> since;
  if (index) {
    store.index = std::move(*index);
    store.state = read_file_as<SyncState>(folder / "sync-state.json").value_or(SyncState{});
    if (!time_ec) since = saved;
  }
  take_in_messages(folder / "messages", store, since);
  return store;
}

}  // namespace

std::shared_ptr<Mailboxes> Mailboxes::create(std::filesystem::path root, std::string gmail_base,
                                             const http::Client& client, std::shared_ptr<TokenSource> tokens) {
  return with_config(std::move(root), std::move(gmail_base), client, std::move(tokens), MailboxConfig{});
}

std::shared_ptr<Mailboxes> Mailboxes::with_config(std::filesystem::path root, std::string gmail_base,
                                                  const http::Client& client, std::shared_ptr<TokenSource> tokens,
                                                  MailboxConfig config) {
  config.min_rest = std::min<Duration>(config.min_rest, kLongestRest);
  return std::shared_ptr<Mailboxes>(
      new Mailboxes(std::move(root), std::move(gmail_base), client, std::move(tokens), config));
}

Mailboxes::Mailboxes(std::filesystem::path root, std::string gmail_base, const http::Client& client,
                     std::shared_ptr<TokenSource> tokens, MailboxConfig config)
    : root_(std::move(root)),
      gmail_base_(std::move(gmail_base)),
      config_(config),
      client_(client),
      tokens_(std::move(tokens)) {}

Mailboxes::~Mailboxes() { progress_.close(); }

korvelith_core::Subscriber<SyncProgress> Mailboxes::subscribe() const { return progress_.subscribe(); }

void Mailboxes::announce(std::string_view account_id, const Account& account) const {
  SyncProgress progress = account.read_store([&](const Store& s) {
    SyncProgress p;
    p.account_id = account_id;
    p.email = account.email();
    p.held = s.index.size();
    p.total = s.state.backfill_total;
    p.downloading = account.is_downloading();
    p.backfill_complete = s.state.backfill_complete;
    p.last_error = s.state.last_error;
    p.last_synced_at = s.state.last_synced_at;
    p.index_revision = account.index_revision();
    return p;
  });
  progress_.send(std::move(progress));
}

std::expected<std::shared_ptr<Account>, std::string> Mailboxes::account(std::string_view account_id,
                                                                        std::string_view email) {
  // The id names the account's folder; anything but one plain name could reach outside
  // the mirror root.
  if (!usable_account_id(account_id)) return std::unexpected("unusable account id " + decode::quote(account_id));
  const std::string lowered = util::lowercase(email);
  auto read = [&] {
    auto folder = root_ / std::string(account_id);
    if (probe_) probe_("open");
    auto store = read_store_files(folder);
    return std::make_shared<Account>(folder, lowered, std::move(store), probe_);
  };
  auto held = [&](const std::shared_ptr<Account>& open_account) {
    if (!email.empty()) open_account->set_email(lowered);
  };
  auto opened = opening_.get(accounts_mutex_, accounts_, account_id, held, read);
  if (!opened) return std::unexpected(std::string(kSyncCancelled));
  return opened;
}

rt::Task<std::expected<std::shared_ptr<Account>, std::string>> Mailboxes::open(std::string account_id,
                                                                              std::string email) {
  auto opening = open_on_pool(shared_from_this(), std::move(account_id), std::move(email));
  co_return co_await std::move(opening);
}

std::shared_ptr<Account> Mailboxes::by_email(std::string_view email) const {
  const std::string lowered = util::lowercase(email);
  std::lock_guard lock(accounts_mutex_);
  for (const auto& [id, account] : accounts_)
    if (account->email() == lowered) return account;
  return nullptr;
}

std::optional<MailboxView> Mailboxes::view(std::string_view email) const {
  auto account = by_email(email);
  if (!account) return std::nullopt;
  return account->read_store([](const Store& s) {
    MailboxView view;
    view.total = s.state.backfill_total;
    view.backfill_complete = s.state.backfill_complete;
    view.messages.reserve(s.index.size());
    for (const auto& [id, message] : s.index) view.messages.push_back(message);
    return view;
  });
}

std::vector<FullMessage> Mailboxes::thread(std::string_view email, std::string_view thread_id) const {
  auto held = read_view(email, [&](const Store& s) {
    std::vector<FullMessage> out;
    for (const auto& [id, message] : s.index)
      if (message.thread_id == thread_id) out.push_back(message);
    return out;
  });
  return held ? std::move(*held) : std::vector<FullMessage>{};
}

std::optional<FullMessage> Mailboxes::message(std::string_view email, std::string_view id) const {
  auto account = by_email(email);
  if (!account) return std::nullopt;
  auto labels = account->read_store([&](const Store& s) -> std::optional<std::vector<std::string>> {
    auto it = s.index.find(std::string(id));
    if (it == s.index.end()) return std::nullopt;
    return it->second.label_ids;
  });
  if (!labels || !usable_message_id(id)) return std::nullopt;
  if (probe_) probe_("read");
  auto message = read_file_as<FullMessage>(account->folder() / "messages" / (std::string(id) + ".json"));
  if (!message) return std::nullopt;
  // Label changes go to the index only; the file's ids may be stale.
  message->label_ids = std::move(*labels);
  return message;
}

std::uint64_t Mailboxes::generation() const {
  std::lock_guard lock(accounts_mutex_);
  std::uint64_t sum = static_cast<std::uint64_t>(accounts_.size()) << 40;
  for (const auto& [id, account] : accounts_) sum += account->index_revision();
  return sum;
}

void Mailboxes::cancel(std::string_view account_id) {
  std::lock_guard lock(accounts_mutex_);
  if (auto it = accounts_.find(account_id); it != accounts_.end()) it->second->cancel_runs();
}

void Mailboxes::forget(std::string_view account_id) {
  cancel(account_id);
  // Closed outside the accounts lock: closing waits for a write under way (an index fsync).
  if (auto account = opening_.forget(accounts_mutex_, accounts_, account_id)) account->close();
}

bool Mailboxes::cooling(std::string_view account_id) { return rests_.cooling(account_id); }

std::optional<std::optional<Duration>> Mailboxes::cooldown_left(std::string_view account_id) const {
  return rests_.left(account_id);
}

bool Mailboxes::rest_until(std::string_view account_id, Monotonic until) { return rests_.extend(account_id, until); }

void Mailboxes::end_rest(std::string_view account_id) { rests_.end(account_id); }

Monotonic Mailboxes::now() const { return rests_.now(); }

void Mailboxes::advance_clock(Duration by) { rests_.advance_clock(by); }

std::int64_t Mailboxes::unix_now() const {
  if (unix_fixed_.load()) return fixed_unix_.load();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Mailboxes::fix_unix_clock(std::optional<std::int64_t> at) {
  fixed_unix_.store(at.value_or(0));
  unix_fixed_.store(at.has_value());
}

bool Mailboxes::is_open(std::string_view account_id, const Account& account) const {
  std::lock_guard lock(accounts_mutex_);
  auto it = accounts_.find(account_id);
  return it != accounts_.end() && it->second.get() == &account;
}

}  // namespace korvelith_agent::mailbox
