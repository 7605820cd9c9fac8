#pragma once

// The assistant's Google tools and what they share: when each is offered, which shared
// accounts a call may see, how one account is chosen from a call's `account_id` and how
// its access token is had, and the failure texts every one of them can answer. The
// tools keep nothing between calls; everything comes from the context and the arguments.

#include <korvelith_core/runtime.hpp>
#include <korvelith_core/secret.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/calendar/view.hpp"
#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/tools.hpp"
#include "korvelith_agent/tools/google/accounts.hpp"
#include "korvelith_agent/tools/google/calendar.hpp"

namespace korvelith_agent::calendar_store {
class Calendars;
}

namespace korvelith_agent::tools::google_tools {

using google::AccountInfo;

// The scope identifiers Google grants for sending mail and for writing calendar events.
inline constexpr std::string_view kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";
inline constexpr std::string_view kCalendarEventsScope = "https://www.googleapis.com/auth/calendar.events";

inline constexpr std::string_view kNoAccount =
    "no Google account is shared with the assistant — the owner shares one under Settings → Context";
// What a calendar read answers when it has neither Google nor this computer's calendars.
inline constexpr std::string_view kLocalCalendarOff =
    "This computer's calendars (the iCalendar files in the calendar folders you named) were not read — they "
    "aren't turned on here. To include them, add Calendars on this computer under Settings → Context and "
    "switch it on for the assistant (or add it to this workspace).";
inline constexpr std::string_view kNoCalendar =
    "no calendar to read: share a Google account, or add Calendars on this computer, under Settings → Context";

// ---- when a tool is offered ----

// The context has a roster with a client and at least one account.
bool roster_usable(const ToolContext& ctx);
// The mail tools: a usable roster, and the run is not a heartbeat.
bool mail_available(const ToolContext& ctx);
// The calendar tool: a usable roster, this computer's calendars, or a withheld one (the
// call then says how to turn it on).
bool calendar_available(const ToolContext& ctx);
// `account` was granted exactly `scope` (bytes compared whole).
bool holds_scope(const AccountInfo& account, std::string_view scope);
// The acting tools: a usable roster of which some account, filtered or not, holds exactly
// `scope` (bytes compared whole).
bool scope_available(const ToolContext& ctx, std::string_view scope);

// ---- which accounts a call sees ----

// The entries whose address is one of `addresses` (ASCII case ignored), in their order.
std::vector<AccountInfo> filter_addresses(std::vector<AccountInfo> accounts, const std::vector<std::string>& addresses);
// The accounts the context may see: the roster's, through the context's filter.
std::vector<AccountInfo> shared(const ToolContext& ctx);
// The one account `account_id` (as the caller got it, untrimmed) means, or why none.
std::expected<AccountInfo, std::string> resolve(const ToolContext& ctx, std::optional<std::string_view> account_id);
// The accounts a call that may cover several covers: the one `account_id` names, else
// every visible one; else a finished error result.
std::expected<std::vector<AccountInfo>, ToolResult> accounts_for(const ToolContext& ctx, const Json& args);

struct AccountToken {
  std::shared_ptr<google::GoogleAccounts> roster;
  AccountInfo account;
  korvelith_core::SecretString token;
};
// The arguments of a call on one account with that account named: `account_id` set to
// the address of the account the context chooses, whether the call named it or named none
// (absent, blank or "me"). When the context chooses none (several visible and none named,
// the named one not visible, none shared), or the arguments are no object, the finished
// error result of why.
std::expected<Json, ToolResult> with_chosen_account(const ToolContext& ctx, Json args);

// For a call on one account: the roster, the chosen account and a valid access token, or
// a finished error result.
korvelith_core::rt::Task<std::expected<AccountToken, ToolResult>> account_and_token(const ToolContext& ctx,
                                                                                   const Json& args);
// For an approved call that acts for the owner: as account_and_token, but only from the
// account its held arguments name. One that names none (held before calls were held
// with their account) was never approved with a sender, so it acts from no account.
korvelith_core::rt::Task<std::expected<AccountToken, ToolResult>> held_account_and_token(const ToolContext& ctx,
                                                                                        const Json& args);

// ---- the mail reading tools ----

class ListEmailLabels final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return mail_available(ctx); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ListEmails final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return mail_available(ctx); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class SearchEmails final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return mail_available(ctx); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

class ReadEmailThread final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return mail_available(ctx); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// ---- list_calendar_events ----

struct Window {
  clock::LocalTime start;
  clock::LocalTime end;
};

// "%Y-%m-%d" exactly, a real date.
std::optional<std::chrono::year_month_day> read_date(std::string_view text);
// The window of a call from `range`, `days` or `from`/`to`, computed from `now`; or the
// message of why not.
std::expected<Window, std::string> resolve_range(const Json& args, const clock::LocalTime& now);

// Every calendar without a wanted name; else the first whose display name matches it
// (Unicode lower case) or whose id equals it exactly; nothing when none does.
std::vector<const google::calendar::Calendar*> pick_calendars(const std::vector<google::calendar::Calendar>& calendars,
                                                              std::string_view fallback,
                                                              const std::optional<std::string>& wanted);

// What one source gave: its events, the display names of all its calendars and of the one
// `calendar_id` chose.
struct SourceEvents {
  std::vector<calendar_view::Sourced> events;
  std::vector<std::string> calendar_names;
  std::optional<std::string> matched;
};
korvelith_core::rt::Task<std::expected<SourceEvents, std::string>> local_events_for(
    std::shared_ptr<calendar_view::LocalCalendar> source, Window window, std::optional<std::string> calendar_id);
// From the calendar store when it holds the whole window, else live from the Calendar API.
korvelith_core::rt::Task<std::expected<SourceEvents, std::string>> google_events_for(
    std::shared_ptr<google::GoogleAccounts> roster, std::shared_ptr<calendar_store::Calendars> store,
    AccountInfo account, Window window, std::optional<std::string> calendar_id, std::uint32_t fetch);

class ListCalendarEvents final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::ReadOnly; }
  bool available(const ToolContext& ctx) const override { return calendar_available(ctx); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// ---- the acting tools: they run only once the owner approves a call ----

class SendEmail final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::Acts; }
  // The account is chosen when the call is held, so the owner approves it by name; a call
  // whose account cannot be chosen is refused then.
  std::expected<Json, ToolResult> held_arguments(const ToolContext& ctx, Json args) const override {
    return with_chosen_account(ctx, std::move(args));
  }
  bool available(const ToolContext& ctx) const override { return scope_available(ctx, kGmailSendScope); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

// What an event's start and end are, decided from the arguments alone.
struct EventSpan {
  bool all_day = false;
  std::string start;  // trimmed, as given
  std::string end;
};
// The span of a create_calendar_event call: whole days for `all_day` true or a date-only
// start; without an `end`, one hour later at the start's offset, or the next day. Else
// the finished error result.
std::expected<EventSpan, ToolResult> event_span(const Json& args);

class CreateCalendarEvent final : public Tool {
 public:
  oai::ToolSchema schema() const override;
  ToolClass tool_class() const override { return ToolClass::Acts; }
  // The account is chosen when the call is held, so the owner approves it by name; a call
  // whose account cannot be chosen is refused then.
  std::expected<Json, ToolResult> held_arguments(const ToolContext& ctx, Json args) const override {
    return with_chosen_account(ctx, std::move(args));
  }
  bool available(const ToolContext& ctx) const override { return scope_available(ctx, kCalendarEventsScope); }
  korvelith_core::rt::Task<ToolResult> call(const ToolContext& ctx, const Json& args) const override;
};

}  // namespace korvelith_agent::tools::google_tools
