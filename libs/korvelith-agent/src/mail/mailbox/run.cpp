/*
 * Holds what the downloads and syncs of one account have in common: getting a token, refreshing
 * the labels, turning a Gmail error into a rest, and sleeping in a way that can be cancelled. A
 * run shares ownership of the mailboxes and the account and takes its cancel token when it is
 * built. The rests are kept by the mailboxes under the account id, so a rate limit met by one run
 * is seen by others.
 */
#include "korvelith_agent/mail/mailbox.hpp"

#include <korvelith_core/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace korvelith_agent::mailbox {

namespace rt = korvelith_core::rt;
using korvelith_core::SecretString;

namespace {

// "%b %-d %H:%M" in the machine's zone, with English month names whatever the locale.
std::string local_short(clock::Instant instant) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Seconds are cut off, not rounded: 09:05:59 on 4 March gives "Mar 4 09:05".
  const auto wall = floor<minutes>(clock::LocalTime::at(instant).wall());
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss hm{wall - day};
  return fmt::format("{} {} {:02}:{:02}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), hm.hours().count(), hm.minutes().count());
}

}  // namespace

// The cancel token is read through the member account_, so that member must be declared before
// cancel_ in the class.
Run::Run(std::shared_ptr<Mailboxes> mailboxes, std::string account_id, std::shared_ptr<Account> account)
    : mailboxes_(std::move(mailboxes)),
      account_id_(std::move(account_id)),
      account_(std::move(account)),
      cancel_(account_->run_token()) {}

rt::Task<std::expected<SecretString, std::string>> Run::token() const {
  // Request paths begin by asking for a token, which makes this the point where a cancelled run
  // stops. failed() recognises the cancellation by this exact text.
  if (cancel_.is_cancelled()) co_return std::unexpected(std::string(kSyncCancelled));
  auto asked = mailboxes_->tokens().access_token(account_id_);
  co_return co_await std::move(asked);
}

rt::Task<void> Run::refresh_labels() const {
  auto token = co_await this->token();
  if (!token) co_return;
  auto request = gmail::list_labels(mailboxes_->client(), mailboxes_->gmail_base(), std::move(*token));
  auto listed = co_await std::move(request);
  if (!listed) {
    // Only for the rest a rate limit starts; the refresh itself never fails a run.
    (void)refused(std::move(listed.error()));
    co_return;
  }
  const bool lost = account_->update_store([&](Store& s) {
    s.labels = std::move(*listed);
    // An empty list is more likely a bad reply than a mailbox without labels.
    if (s.labels.empty()) return false;
    // The set views strings inside s.labels, which must not change while it is in use.
    std::unordered_set<std::string_view> known;
    for (const auto& label : s.labels) known.insert(label.id);
    bool any = false;
    for (auto& [id, message] : s.index) {
      // A message labelled INBOX and Label_7 keeps just INBOX when the new list has no Label_7.
      const auto dropped = std::erase_if(message.label_ids, [&](const std::string& l) { return !known.contains(l); });
      any = any || dropped > 0;
    }
    return any;
  });
  // A failed save is written again by the next refresh.
  auto saving = account_->save_labels();
  (void)co_await std::move(saving);
  // The index is written only when some message lost a label, as a save covers the whole of it.
  if (lost) {
    auto indexing = account_->save_index();
    (void)co_await std::move(indexing);
  }
}

// Errors other than rate limits come back unchanged. For a rate limit this also starts or extends
// the account's rest, so it is called even where the returned text is not wanted.
std::string Run::refused(std::string error) const {
  if (!gmail::is_rate_limited(error)) return error;
  const auto& config = mailboxes_->config();
  const auto retry = gmail::retry_after(error);
  Duration rest = config.min_rest;
  if (retry) {
    // The retry time is a wall clock instant while rests run on the mailboxes' own clock, so it is
    // turned into a length first. A time already past leaves the minimum rest; 10 s ahead with a
    // minimum of 60 s rests 60 s. The clamp needs the minimum not to exceed kLongestRest, which
    // with_config sees to.
    const auto ahead = *retry - clock::LocalTime::now().instant;
    if (ahead > ahead.zero())
      rest = std::clamp<Duration>(std::chrono::duration_cast<Duration>(ahead), config.min_rest, kLongestRest);
  }
  // Tells whether the account was resting before, so that several refusals in a row are logged
  // once.
  const bool already = mailboxes_->rest_until(account_id_, mailboxes_->now() + rest);
  const std::string address = email();
  if (!already)
    korvelith_core::log::info("mailbox", "Gmail rate-limited {}; resting it for {}s", address,
                              std::chrono::duration_cast<std::chrono::seconds>(rest).count());
  // Shows the time Gmail gave, which can differ from the end of the clamped rest.
  if (retry) return fmt::format("Gmail rate-limited {} until {}", address, local_short(*retry));
  return fmt::format("Gmail rate-limited {}", address);
}

rt::Task<Run::Rested> Run::rest(Duration duration) const {
  auto slept = korvelith_core::sleep_for(cancel_, duration);
  co_return (co_await std::move(slept)) ? Rested::Slept : Rested::Cancelled;
}

}  // namespace korvelith_agent::mailbox
