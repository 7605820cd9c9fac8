#include "korvelith_agent/mail/mailbox.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/overwrite_in_place.hpp>
#include <korvelith_core/decode.hpp>

#include <algorithm>
#include <system_error>

namespace korvelith_agent::mailbox {

namespace af = korvelith_core::atomic_file;
namespace rt = korvelith_core::rt;

namespace {

std::expected<void, std::string> private_dir(const std::filesystem::path& dir) {
  auto made = af::ensure_dir(dir, af::Mode::Private);
  if (!made) return std::unexpected("mailbox dir: " + made.error().message);
  return {};
}

}  // namespace

Account::Account(std::filesystem::path folder, std::string email, Store store, FileProbe probe)
    : folder_(std::move(folder)),
      probe_(std::move(probe)),
      email_(std::move(email)),
      store_(std::move(store)),
      next_allowed_(std::chrono::steady_clock::now()) {}

std::string Account::email() const {
  std::shared_lock lock(address_mutex_);
  return email_;
}

void Account::set_email(std::string_view lowered) {
  std::unique_lock lock(address_mutex_);
  email_ = lowered;
}

bool Account::holds(std::string_view id) const {
  std::shared_lock lock(store_mutex_);
  return store_.index.find(std::string(id)) != store_.index.end();
}

std::expected<void, std::string> Account::put(FullMessage message) {
  if (!usable_message_id(message.id))
    return std::unexpected("unusable message id " + korvelith_core::decode::quote(message.id));
  {
    std::shared_lock live(live_mutex_);
    if (!live_) return std::unexpected(std::string(kSyncCancelled));
    if (probe_) probe_("message");
    if (auto made = private_dir(folder_); !made) return made;
    if (auto made = private_dir(folder_ / "messages"); !made) return made;
    auto written = af::write(folder_ / "messages" / (message.id + ".json"), message_file(message), af::Mode::Private);
    if (!written) return std::unexpected("write message " + message.id + ": " + written.error().message);
  }
  message.body.clear();
  message.body.shrink_to_fit();
  std::unique_lock lock(store_mutex_);
  std::string id = message.id;
  store_.index.insert_or_assign(std::move(id), std::move(message));
  return {};
}

bool Account::set_labels(std::string_view id, std::vector<std::string> label_ids) {
  std::unique_lock lock(store_mutex_);
  auto it = store_.index.find(std::string(id));
  if (it == store_.index.end() || it->second.label_ids == label_ids) return false;
  it->second.label_ids = std::move(label_ids);
  return true;
}

bool Account::drop_message(std::string_view id) {
  bool held;
  {
    std::unique_lock lock(store_mutex_);
    held = store_.index.erase(std::string(id)) > 0;
  }
  // A pass still running after a forget must not delete a file of the account added
  // again under the same folder.
  std::shared_lock live(live_mutex_);
  if (live_ && usable_message_id(id)) {
    if (probe_) probe_("drop");
    std::error_code ignored;
    std::filesystem::remove(folder_ / "messages" / (std::string(id) + ".json"), ignored);
  }
  return held;
}

// The awaiting run holds the account, so the job may use it.
rt::Task<std::size_t> Account::drop_messages(std::vector<std::string> ids) {
  if (ids.empty()) co_return 0;
  auto job = rt::off_runtime<std::size_t>([this, ids = std::move(ids)] {
    std::size_t held = 0;
    for (const auto& id : ids)
      if (drop_message(id)) ++held;
    return held;
  });
  auto dropped = co_await std::move(job);
  co_return dropped.value_or(0);
}

std::expected<void, std::string> Account::persist_index() {
  std::lock_guard saving(save_mutex_);
  std::string bytes = read_store([](const Store& s) { return index_file(s.index); });
  index_revision_.fetch_add(1);
  return write("index.json", bytes);
}

std::expected<void, std::string> Account::persist_state() {
  std::lock_guard saving(save_mutex_);
  std::string bytes = read_store([](const Store& s) { return state_file(s.state); });
  return write("sync-state.json", bytes);
}

std::expected<void, std::string> Account::persist_labels() {
  std::lock_guard saving(save_mutex_);
  std::string bytes = read_store([](const Store& s) { return labels_file(s.labels); });
  return write("labels.json", bytes);
}

// The awaiting run holds the account, so the job may use it.
rt::Task<std::expected<void, std::string>> Account::store(FullMessage message) {
  auto job = rt::off_runtime_expected([this, message = std::move(message)]() mutable { return put(std::move(message)); });
  co_return co_await std::move(job);
}

rt::Task<std::expected<void, std::string>> Account::save_index() {
  auto job = rt::off_runtime_expected([this] { return persist_index(); });
  co_return co_await std::move(job);
}

rt::Task<std::expected<void, std::string>> Account::save_state() {
  auto job = rt::off_runtime_expected([this] { return persist_state(); });
  co_return co_await std::move(job);
}

rt::Task<std::expected<void, std::string>> Account::save_labels() {
  auto job = rt::off_runtime_expected([this] { return persist_labels(); });
  co_return co_await std::move(job);
}

std::expected<void, std::string> Account::write(std::string_view name, std::string_view bytes) {
  std::shared_lock live(live_mutex_);
  if (!live_) return std::unexpected(std::string(kSyncCancelled));
  if (probe_) probe_(name);
  if (auto made = private_dir(folder_); !made) return made;
  // A fresh temporary name for every write: a sync and a download may replace the same
  // file at once, and neither may rename the other's half-written file into place.
  auto written = af::write(folder_ / name, bytes, af::Mode::Private);
  // A full disk must not also hide why the mirror stalled: the state is small, and its
  // file's blocks are there already. A crash during this write can tear it. A torn state
  // that does not parse reads as the default one: the mirror lists the mailbox again and
  // keeps the messages it holds. One that parses is a mix of two states this mirror saved
  // one after the other, and at worst makes it fetch again what it had.
  if (!written && name == "sync-state.json" && af::disk_full(written.error().error) &&
      af::overwrite_in_place(folder_ / name, bytes))
    return {};
  if (!written) return std::unexpected("write " + std::string(name) + ": " + written.error().message);
  return {};
}

korvelith_core::CancelToken Account::run_token() const {
  std::lock_guard lock(token_mutex_);
  return token_.child();
}

void Account::cancel_runs() {
  std::lock_guard lock(token_mutex_);
  token_.cancel();
  token_ = korvelith_core::CancelToken();
}

void Account::close() {
  std::unique_lock live(live_mutex_);
  live_ = false;
}

rt::Task<void> Account::pace(Duration interval) {
  auto held = co_await pacing_lock_.acquire();
  const auto now = std::chrono::steady_clock::now();
  if (now < next_allowed_) co_await rt::sleep_for(next_allowed_ - now);
  next_allowed_ = std::max(now, next_allowed_) + interval;
}

}  // namespace korvelith_agent::mailbox
