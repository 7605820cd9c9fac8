// The mail reading tools: the labels of each shared account, a digest of its newest
// messages, one whole thread, and a search of the mail index. What the assistant
// already holds (the index, the mirror) is preferred to asking Gmail.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "korvelith_agent/http.hpp"
#include "korvelith_agent/mail/dates.hpp"
#include "korvelith_agent/mail/index.hpp"
#include "korvelith_agent/mail/mailbox.hpp"
#include "korvelith_agent/mail/summary.hpp"
#include "korvelith_agent/memory/bm25.hpp"
#include "korvelith_agent/state/events.hpp"
#include "korvelith_agent/tools/google_tools.hpp"
#include "korvelith_agent/util.hpp"
#include "tools/blocking.hpp"
#include "tools/schema.hpp"

namespace korvelith_agent::tools::google_tools {

namespace gmail = google::gmail;
using korvelith_core::SecretString;
using korvelith_core::decode::quote;
using korvelith_core::rt::Task;
using schema::object_schema;
using schema::property;

namespace {

// Closes an answer that shows digest lines: list_emails adds it when at least one message was
// listed, search_emails when it has hits or lists the newest mail. In list_emails it follows the
// notes; in search_emails it stands before them.
constexpr std::string_view kDigestFooter =
    "Each line is one message: a cached summary where the index has one, else Gmail's snippet. Bodies are never "
    "included here — call read_email_thread with a thread_id when a digest is not enough, and search_emails to find "
    "mail by topic.";

std::string joined(const std::vector<std::string>& parts, std::string_view by) {
  return fmt::format("{}", fmt::join(parts, by));
}

// A JSON integer at or above 0; negatives, fractions and texts count as absent.
std::optional<std::uint64_t> non_negative(const Json& args, std::string_view key) {
  // The unsigned test comes first because the integer test is also true for unsigned values: a
  // number above the signed 64-bit range would go wrong if read through int64. The second branch
  // is left with signed values, where a negative is turned away before the cast. So 7 gives 7,
  // while -3, 2.0 and "7" give nothing and the caller's default applies.
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) { return std::string(korvelith_core::utf8::trim_space(text)); }

std::string gmail_base(const google::GoogleAccounts& roster) { return roster.config().gmail_base(); }

// The first label whose display name or name matches `wanted` in lower case, or whose id
// equals it exactly.
const gmail::Label* find_label(const std::vector<gmail::Label>& labels, const std::string& wanted) {
  // Both sides are lowered, so "inbox" finds a label named "INBOX"; the id is compared as given.
  // With several matches the earliest in the list wins. The result points into `labels`, so the
  // caller must keep that vector alive and unchanged while using it.
  const std::string lower = util::lowercase(wanted);
  for (const auto& label : labels)
    if (util::lowercase(gmail::label_display_name(label)) == lower || util::lowercase(label.name) == lower ||
        label.id == wanted)
      return &label;
  return nullptr;
}

// For each id, the index's entry of this account, else one made from the mirror's copy,
// else nothing. The index is keyed by message id alone, so an entry it holds under another
// account is not this account's mail and is never shown for it. The index may wait on a
// scan that holds it, and the mirror is read from its files: both off the runtime's threads.
Task<std::expected<std::vector<std::optional<mail::MailEntry>>, std::string>> held_entries(const ToolContext& ctx,
                                                                                            std::string email,
                                                                                            std::vector<std::string> ids) {
  // The job takes its own index, mirror and clock values rather than a reference to `ctx`, as it
  // runs on another thread. A failure of the pool itself is the error half of the result; an id
  // that is held nowhere is not an error, just an empty slot.
  auto looking = on_blocking_pool([index = ctx.mail_index, boxes = ctx.mailboxes, email = std::move(email),
                                   ids = std::move(ids), now = ctx.now] {
    std::vector<std::optional<mail::MailEntry>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      std::optional<mail::MailEntry> entry;
      if (index)
        if (auto indexed = index->get(id); indexed && google::same_address(indexed->account, email))
          entry = std::move(indexed);
      // Reached with an empty entry both when the index lacks the id and when it holds it under
      // another address, so the mirror gets its chance in either case. Without a mirror the slot
      // stays empty.
      if (!entry && boxes)
        if (auto local = boxes->message(email, id)) entry = mail::MailEntry::from_message(email, *local, now);
      // Pushed even when empty: result i must belong to id i, because ListEmails walks both lists
      // by the same position to find what it still has to fetch.
      out.push_back(std::move(entry));
    }
    return out;
  });
  co_return co_await std::move(looking);
}

// The messages of `thread_id` that the mirror of `email` holds, in date order; none when it
// holds none of them or no mirror is open for the address.
Task<std::vector<gmail::FullMessage>> mirrored_thread(std::shared_ptr<mailbox::Mailboxes> boxes, std::string email,
                                                      std::string thread_id) {
  // The view supplies the ids that belong to the thread, and the message itself is then read one
  // by one. An id whose message cannot be read is passed over, so the result may be shorter than
  // the view's list. The final sort is needed because the view's order is not relied on.
  auto reading = on_blocking_pool([boxes = std::move(boxes), email = std::move(email), thread_id = std::move(thread_id)] {
    std::vector<gmail::FullMessage> messages;
    auto view = boxes->view(email);
    if (!view) return messages;
    for (const auto& held : view->messages)
      if (held.thread_id == thread_id)
        if (auto m = boxes->message(email, held.id)) messages.push_back(std::move(*m));
    gmail::sort_by_date(messages);
    return messages;
  });
  auto read = co_await std::move(reading);
  // A failed pool job is turned into an empty list, the same answer as holding nothing, so
  // ReadEmailThread simply goes on to ask Gmail.
  co_return read ? std::move(*read) : std::vector<gmail::FullMessage>{};
}

}  // namespace

// ---- list_email_labels ----

oai::ToolSpec ListEmailLabels::spec() const {
  // The text here is the contract the model works from. It promises display names as `label_id`,
  // which is what `call` puts out and what find_label accepts back in list_emails. No required
  // list is passed, so an empty argument object is valid.
  return {"list_email_labels",
          "List Gmail labels for a shared account. Call with no `account_id` to see the shared accounts and their "
          "labels. Returned `account_id` values are email addresses; returned `label_id` values are display names — "
          "use these as inputs to `list_emails` and `read_email_thread`.",
          object_schema(Json{{"account_id", property("string", "Optional. Email address of a shared account.")}})};
}

// Builds the list of accounts first, either the one asked for or the shared ones, then asks Gmail
// for the labels of one after another. Unlike list_emails it is all or nothing: the first account
// whose token or listing fails ends the call with that error, and labels already gathered are
// dropped.
Task<ToolResult> ListEmailLabels::call(const ToolContext& ctx, const Json& args) const {
  if (!roster_usable(ctx)) co_return ToolResult::error(kNoAccount);
  std::vector<AccountInfo> accounts;
  // A blank `account_id` counts as absent and selects the shared accounts, so an empty string from
  // the model does not turn into a failed lookup.
  if (auto id = arg_str(args, "account_id"); id && !korvelith_core::utf8::trim_space(*id).empty()) {
    auto chosen = resolve(ctx, *id);
    if (!chosen) co_return ToolResult::error(chosen.error());
    accounts.push_back(std::move(*chosen));
  } else {
    accounts = shared(ctx);
  }
  auto roster = ctx.google;
  Json out = Json::array();
  for (const auto& account : accounts) {
    auto getting = roster->access_token(account.email);
    auto token = co_await std::move(getting);
    if (!token) co_return ToolResult::error(token.error());
    // The token is moved here because this is its single use; ListEmails needs its token for
    // several requests and copies it instead.
    auto listing = gmail::list_labels(http::client(), gmail_base(*roster), std::move(*token));
    auto labels = co_await std::move(listing);
    if (!labels) co_return ToolResult::error("list_email_labels failed: " + labels.error());
    Json list = Json::array();
    // An account without labels still gets its entry, with an empty `labels` array, so the caller
    // can tell it was asked.
    for (const auto& label : *labels)
      list.push_back(Json{{"label_id", gmail::label_display_name(label)}, {"type", label.type}});
    out.push_back(Json{{"account_id", account.email}, {"labels", std::move(list)}});
  }
  co_return ToolResult::ok(Json{{"accounts", std::move(out)}}.dump());
}

// ---- list_emails ----

namespace {

// `max` of list_emails: 0 is 1, at most 50; anything but a whole number 0 or more is 20.
std::uint32_t list_max(const Json& args) {
  // Examples: 0 gives 1, 30 gives 30, 200 gives 50, and -3, 2.5 or a missing value gives 20. The
  // cap is taken in 64 bits before narrowing; casting first would wrap 4294967297 to 1.
  auto v = non_negative(args, "max");
  if (!v) return 20;
  if (*v == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, 50));
}

}  // namespace

// The defaults and limits named in these texts are repeated by hand from list_max, so a change to
// 20 or 50 there has to be made here too.
oai::ToolSpec ListEmails::spec() const {
  return {"list_emails",
          "List recent email from the shared Gmail account(s) as a digest — one line per message with date, sender, "
          "subject, labels and a short summary (or snippet), newest first, never full bodies. Omit `account_id` to "
          "cover every shared account in one call. Optional `label_id` (display name, e.g. \"Inbox\") and Gmail "
          "`query` (e.g. \"from:alice newer_than:2d\") narrow it. Open one thread with `read_email_thread`; find mail "
          "by topic with `search_emails`.",
          object_schema(Json{
              {"account_id",
               property("string", "Email address of a shared account. Optional — omit for every shared account.")},
              {"label_id", property("string", "Optional. Restrict to messages carrying this label, by display name.")},
              {"query", property("string", "Optional Gmail search query.")},
              {"max", property("integer", "Max messages per account (default 20, at most 50).")}})};
}

// Works through the accounts one at a time: token, optional label lookup, message ids, entries
// already held, metadata for the rest, indexing, then a section of digest lines. A step that fails
// for one account becomes a note and the loop moves on, so one broken account does not hide the
// mail of the others.
Task<ToolResult> ListEmails::call(const ToolContext& ctx, const Json& args) const {
  if (!roster_usable(ctx)) co_return ToolResult::error(kNoAccount);
  auto accounts = accounts_for(ctx, args);
  if (!accounts) co_return accounts.error();
  const std::uint32_t max = list_max(args);
  // Missing and blank queries both become an empty string, which later means no search expression
  // is sent unless a label adds one.
  const std::string query = [&] {
    auto q = arg_str(args, "query");
    return q ? trimmed(*q) : std::string();
  }();
  std::optional<std::string> label_id;
  if (auto l = arg_str(args, "label_id"); l && !korvelith_core::utf8::trim_space(*l).empty()) label_id = *l;

  auto roster = ctx.google;
  const std::string base = gmail_base(*roster);
  std::vector<std::string> sections, notes;
  std::size_t total = 0;
  for (const auto& account : *accounts) {
    const std::string& email = account.email;
    auto getting = roster->access_token(email);
    auto token = co_await std::move(getting);
    if (!token) {
      notes.push_back(fmt::format("{}: {}", email, token.error()));
      continue;
    }
    // Starts again from the caller's query for each account, because the label found below can
    // have another name in the next account.
    std::string effective = query;
    if (label_id) {
      // The token is copied for this request as the listing and metadata requests below still need
      // it.
      auto listing = gmail::list_labels(http::client(), base, SecretString(token->view()));
      auto labels = co_await std::move(listing);
      if (!labels) {
        notes.push_back(fmt::format("{}: {}", email, labels.error()));
        continue;
      }
      // A label missing from this account only skips this account; another shared account may well
      // carry it.
      const auto* label = find_label(*labels, *label_id);
      if (!label) {
        notes.push_back(fmt::format("{}: label {} not found; call list_email_labels", email, quote(*label_id)));
        continue;
      }
      // The name is copied, as `label` points into a list that ends with this block. Gmail's
      // search writes a space in a label name as a hyphen: a label named "Trip Plans" with query
      // "from:alice" becomes "label:Trip-Plans from:alice". With no query the trailing space left
      // by the format is trimmed off.
      std::string name = label->name;
      std::replace(name.begin(), name.end(), ' ', '-');
      effective = trimmed(fmt::format("label:{} {}", name, query));
    }
    // An empty expression is passed as no query at all rather than as an empty one.
    auto asking = gmail::list_message_ids(http::client(), base, SecretString(token->view()),
                                          effective.empty() ? std::nullopt : std::optional<std::string>(effective), max);
    auto ids = co_await std::move(asking);
    if (!ids) {
      notes.push_back(fmt::format("{}: {}", email, ids.error()));
      continue;
    }
    // Gmail's reply is not trusted to keep to maxResults: each id past it would cost a
    // request and an entry.
    if (ids->size() > max) ids->resize(max);
    std::vector<std::string> wanted;
    // Only the message id, the first of the pair, is needed for the lookup. The order must stay
    // that of `ids`, since `held` is matched to it by position.
    for (const auto& listed : *ids) wanted.push_back(listed.first);
    auto looking = held_entries(ctx, email, std::move(wanted));
    auto held = co_await std::move(looking);
    if (!held) {
      notes.push_back(fmt::format("{}: {}", email, held.error()));
      continue;
    }
    // Mail held nowhere costs one metadata request each; what comes back enters the index.
    std::vector<std::size_t> fetched_at;
    // Runs parallel to `fetched_at`: fetched[k] belongs in slot fetched_at[k] of `held`. With four
    // ids of which the second and fourth are held nowhere, the slots are {1, 3}; if the request
    // for the second fails, they are {3} and `fetched` has one entry.
    std::vector<mail::MailEntry> fetched;
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if ((*held)[i]) continue;
      auto fetching = gmail::get_message_metadata(http::client(), base, SecretString(token->view()), (*ids)[i].first);
      auto got = co_await std::move(fetching);
      if (!got) {
        // The slot stays empty, so the message is left out of both the lines and the count while
        // the note tells why. The account's other messages are still shown.
        notes.push_back(fmt::format("{}: {}", email, got.error()));
        continue;
      }
      fetched_at.push_back(i);
      fetched.push_back(mail::MailEntry::from_message(email, *got, ctx.now));
    }
    if (!fetched.empty() && ctx.mail_index) {
      // The index answers with what it holds for each id; held under another account it is
      // not this account's message, which keeps the entry made from Gmail's answer. One
      // save for them all: a save that fails is not tried again per message.
      const auto save_changes = ctx.mail_index->save_changes();
      // The entries to show, and whether any of them entered the index.
      using Stored = std::pair<std::vector<mail::MailEntry>, bool>;
      // `fetched` is captured by copy, so the entries made from Gmail's answer are still here if
      // the pool job fails. The lambda is mutable because it moves its copy out into the result.
      auto storing = on_blocking_pool([index = ctx.mail_index, fetched]() mutable {
        // A disabled index leaves the entries as they came and reports nothing inserted.
        if (!index->enabled()) return Stored{std::move(fetched), false};
        bool inserted = false;
        auto stored = index->upsert_all(fetched, &inserted);
        if (!stored) {
          korvelith_core::log::line("assistant",
                                    fmt::format("list_emails: indexing {} message(s) of {} failed: {}", fetched.size(),
                                                fetched.front().account, stored.error()));
          // The listing does not depend on the index: a failed store is logged and the entries are
          // shown as fetched. `inserted` is passed on as upsert_all left it, so a change made
          // before the failure can still be announced.
          return Stored{std::move(fetched), inserted};
        }
        // Relies on upsert_all answering with one entry per input in the same order. Taking the
        // stored entry lets a message show what the index holds for it in place of the one just
        // built.
        for (std::size_t k = 0; k < fetched.size(); ++k)
          if (google::same_address((*stored)[k].account, fetched[k].account)) fetched[k] = std::move((*stored)[k]);
        return Stored{std::move(fetched), inserted};
      });
      bool inserted = false;
      // Only a finished job replaces `fetched` and `inserted`; after a pool failure the original
      // entries go on to the listing and `inserted` stays false.
      if (auto stored = co_await std::move(storing)) {
        fetched = std::move(stored->first);
        inserted = stored->second;
      } else {
        korvelith_core::log::line("assistant", fmt::format("list_emails: indexing {}'s fetched messages failed: {}",
                                                           email, stored.error()));
      }
      // New entries change the counts the settings show, and a save that failed, or the
      // first to succeed after one, changes what they say of the file. Only what this
      // listing did is announced here: the index's other counts move with background work.
      if (ctx.mail_changed && (inserted || ctx.mail_index->save_changes() != save_changes))
        ctx.mail_changed();
    }
    // Puts the fetched entries back among the held ones, so the digest follows the order of
    // Gmail's id list rather than showing held mail first. This has to come after the indexing
    // step, which may replace the entries.
    for (std::size_t k = 0; k < fetched.size(); ++k) (*held)[fetched_at[k]] = std::move(fetched[k]);
    std::vector<std::string> entries;
    for (const auto& entry : *held)
      if (entry) entries.push_back(mail::format_digest(*entry));
    // The count is of lines shown, not of ids listed: 20 ids with one failed request read as 19.
    // An account with no matching mail still gets a section with 0, which tells it apart from an
    // account that failed.
    std::string section = fmt::format("## {} — {} message(s)", email, entries.size());
    if (!effective.empty()) section += fmt::format(" matching `{}`", effective);
    if (!entries.empty()) section += "\n" + joined(entries, "\n");
    sections.push_back(std::move(section));
    total += entries.size();
  }
  // Since even an empty mailbox yields a section, none at all means no account got through, and
  // the collected notes become the error text. With at least one section the call succeeds and
  // failures appear only in the note below.
  if (sections.empty()) co_return ToolResult::error("list_emails failed: " + joined(notes, "; "));
  std::string text = joined(sections, "\n\n");
  if (!notes.empty()) text += fmt::format("\n\n(Note: {})", joined(notes, "; "));
  if (total > 0) text += fmt::format("\n\n{}", kDigestFooter);
  co_return ToolResult::ok(std::move(text));
}

// ---- read_email_thread ----

oai::ToolSpec ReadEmailThread::spec() const {
  // `thread_id` is the one required argument; the account may be left out or given as "me".
  Json schema = object_schema(
      Json{{"account_id", property("string", "Email address of the shared account. Optional — omit or pass \"me\" for "
                                             "the sole one.")},
           {"thread_id", property("string", "Opaque Gmail thread ID, as shown by `list_emails`.")}},
      {"thread_id"});
  return {"read_email_thread",
          "Read one email thread in full (every message, with headers and bodies cleaned of quoted replies and cut "
          "to about 16k characters each). Use it when a digest from `list_emails` or `search_emails` is not enough.",
          std::move(schema)};
}

// Tries the local mirror first and asks Gmail only if that yields no message. Both ways end in
// gmail::format_thread, so the text has the same form whichever source answered.
Task<ToolResult> ReadEmailThread::call(const ToolContext& ctx, const Json& args) const {
  auto thread_id = arg_str_required(args, "thread_id");
  if (!thread_id) co_return thread_id.error();
  // The mirror answers without a token or a request when it holds any of the thread.
  if (roster_usable(ctx) && ctx.mailboxes) {
    const auto id = arg_str(args, "account_id");
    // A failed resolve is not reported here. Control falls through to account_and_token, which
    // settles the account for the Gmail request and returns its own error if it cannot.
    if (auto account = resolve(ctx, id ? std::optional<std::string_view>(*id) : std::nullopt)) {
      auto reading = mirrored_thread(ctx.mailboxes, account->email, *thread_id);
      auto messages = co_await std::move(reading);
      // The result is dereferenced without a test, which leans on format_thread giving text for a
      // list that is not empty. Keep the emptiness check in front of it.
      if (!messages.empty()) co_return ToolResult::ok(*gmail::format_thread(messages));
    }
  }
  auto chosen = co_await account_and_token(ctx, args);
  if (!chosen) co_return chosen.error();
  auto reading = gmail::get_thread(http::client(), gmail_base(*chosen->roster), std::move(chosen->token), *thread_id);
  auto messages = co_await std::move(reading);
  if (!messages) co_return ToolResult::error("read_email_thread failed: " + messages.error());
  // No text here means the request succeeded but there was nothing to format, so it gets its own
  // message, apart from the request failure above.
  auto text = gmail::format_thread(*messages);
  if (!text) co_return ToolResult::error(fmt::format("thread {} not found or empty", quote(*thread_id)));
  co_return ToolResult::ok(std::move(*text));
}

// ---- search_emails ----

namespace {

// `bm25::tokenize` finds no search term in `text` (stop words, single letters,
// punctuation or date operators alone).
bool bm25_terms_empty(std::string_view text) { return bm25::tokenize(text).empty(); }

}  // namespace

// `query` is required even for a search by date alone; in that case it can hold just the date
// operators, and `call` then lists the newest mail of the period.
oai::ToolSpec SearchEmails::spec() const {
  return {
      "search_emails",
      "Find email by topic, sender or wording: a keyword (BM25) + semantic search over the mail index's digests (the "
      "newest few thousand messages of every shared account, summarised in the background — often more than a "
      "year). Returns the best matches as digest lines, never bodies; open one with `read_email_thread`. For a "
      "period, pass `after` / `before` (Gmail's `after:` / `before:` in the query work too). A receipt, ticket or "
      "booking is usually sent before the thing it is for, so search a little wider than the period asked about. "
      "Prefer this over `list_emails` with a Gmail query when you are looking for something rather than listing what "
      "is new.",
      object_schema(
          Json{{"query", property("string", "What to look for, in plain words.")},
               {"account_id", property("string", "Optional email address of a shared account; omit for all.")},
               {"days", property("integer", "Optional. Only mail from the last N days.")},
               {"after", property("string", "Optional. Only mail on or after this date, YYYY-MM-DD.")},
               {"before", property("string", "Optional. Only mail before this date (exclusive), YYYY-MM-DD.")},
               {"limit", property("integer", "Max hits (default 10, at most 50).")}},
          {"query"})};
}

// Splits dates from words, settles the filter, then takes one of two ways: with no searchable
// words but a date bound it lists the newest indexed mail of that period, otherwise it runs the
// scored search. Arguments are checked before the index, so a malformed date is reported even when
// the index is off.
Task<ToolResult> SearchEmails::call(const ToolContext& ctx, const Json& args) const {
  auto query = arg_str_required(args, "query");
  if (!query) co_return query.error();
  auto dated = mail::split_date_operators(*query, ctx.now);
  // Both bounds are read before either is reported.
  std::optional<std::string> bad_after, bad_before;
  // Writes over the bound taken from the query text, so the explicit argument wins:
  // `after:2024-01-01` in the query with `after` set to 2024-03-01 searches from 1 March. A
  // missing or blank argument leaves the query's bound in place, and an unreadable one fills `bad`
  // instead.
  auto bound = [&](std::string_view key, std::optional<clock::LocalTime>& into, std::optional<std::string>& bad) {
    auto s = arg_str(args, key);
    if (!s) return;
    const std::string t = trimmed(*s);
    if (t.empty()) return;
    if (auto d = mail::parse_query_date(t))
      into = *d;
    else
      bad = fmt::format("invalid `{}` {}: use YYYY-MM-DD", key, quote(t));
  };
  bound("after", dated.after, bad_after);
  bound("before", dated.before, bad_before);
  // With both dates unreadable, the one for `after` is the error returned.
  if (bad_after) co_return ToolResult::error(*bad_after);
  if (bad_before) co_return ToolResult::error(*bad_before);
  if (!ctx.mail_index || !ctx.mail_index->enabled())
    co_return ToolResult::error("the mail index is off; use list_emails with a Gmail query");

  mail::MailFilter filter;
  if (auto id = arg_str(args, "account_id")) {
    const std::string t = trimmed(*id);
    // Blank and "me" set no account filter here, so the search spans the accounts; in
    // read_email_thread "me" stands for the sole account instead.
    if (!t.empty() && !google::same_address(t, "me") && ctx.google && ctx.google->configured()) {
      auto chosen = resolve(ctx, *id);
      if (!chosen) co_return ToolResult::error(chosen.error());
      filter.account = chosen->email;
    }
  }
  // When the context restricts accounts, the filter also carries the addresses shared(ctx) gives,
  // so a search without `account_id` is confined to them. It is set in addition to filter.account,
  // not in its place.
  if (ctx.allowed_accounts) {
    std::vector<std::string> allowed;
    for (const auto& a : shared(ctx)) allowed.push_back(a.email);
    filter.accounts = std::move(allowed);
  }
  // 0 becomes 1 and 1000 becomes 365. A negative, fractional or missing value sets no day limit.
  if (auto days = non_negative(args, "days"))
    filter.days = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*days, 1, 365));
  filter.after = dated.after;
  filter.before = dated.before;
  std::size_t limit = 10;
  // 0 gives 1, 200 gives 50, and a value that is not a whole number from 0 up leaves the default
  // of 10.
  if (auto l = non_negative(args, "limit")) limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*l, 1, 50));

  // Empty without date bounds; otherwise it starts with a space so that it can be set straight
  // behind a word. The first ten characters of an RFC 3339 time are its date: with only `after` at
  // 2024-03-01 it reads " from 2024-03-01 to now".
  std::string range;
  if (dated.after || dated.before)
    range = fmt::format(" from {} to {}", dated.after ? dated.after->rfc3339().substr(0, 10) : "the start",
                        dated.before ? dated.before->rfc3339().substr(0, 10) : "now");

  // A query made of date operators alone leaves nothing to score. With a bound that is still a
  // fair request for the mail of that period; without one there is nothing to go by and the caller
  // is sent to list_emails.
  if (bm25_terms_empty(dated.query)) {
    if (range.empty())
      co_return ToolResult::error("`query` needs words to search for; use list_emails to list what is new");
    // The index may be held by a scan reading the mirrors: off the runtime's threads.
    auto listing = on_blocking_pool([index = ctx.mail_index, filter, limit, now = ctx.now] {
      return index->recent(filter, limit, now);
    });
    auto listed = co_await std::move(listing);
    if (!listed) co_return ToolResult::error("search_emails failed: " + listed.error());
    const auto& newest = *listed;
    if (newest.empty()) co_return ToolResult::ok(fmt::format("No indexed mail{}.", range));
    std::vector<std::string> lines;
    for (const auto& e : newest) lines.push_back(mail::format_digest(e));
    co_return ToolResult::ok(
        fmt::format("## {} newest message(s){}\n{}\n\n{}", newest.size(), range, joined(lines, "\n"), kDigestFooter));
  }

  // Only the words left after the date operators were split off are searched; the dates act
  // through `filter`.
  auto searching = ctx.mail_index->search(dated.query, filter, ctx.now, limit, ctx.embedder);
  auto found = co_await std::move(searching);
  std::string text;
  if (found.hits.empty()) {
    text = fmt::format("No indexed mail{} matched `{}`.", range, dated.query);
  } else {
    std::vector<std::string> lines;
    // The score is appended to the digest line with three decimals, so 0.41237 shows as 0.412. The
    // heading adds "(keywords only)" when the semantic half took no part, which tells the reader
    // that differently worded mail may be missing.
    for (const auto& hit : found.hits)
      lines.push_back(fmt::format("{} · score {:.3f}", mail::format_digest(hit.entry), hit.score));
    text = fmt::format("## {} match(es) for `{}`{}{}\n{}\n\n{}", found.hits.size(), dated.query, range,
                       found.semantic ? "" : " (keywords only)", joined(lines, "\n"), kDigestFooter);
  }
  // Collects what may make the answer incomplete: dates that were ignored, a remark from the
  // search itself, digests without an embedding and messages without a summary. The notes are
  // added after a search without hits too, where they matter most.
  std::vector<std::string> notes;
  if (!dated.ignored.empty())
    notes.push_back(fmt::format("ignored {} (unreadable date; use `after` / `before` as YYYY-MM-DD)",
                                joined(dated.ignored, ", ")));
  if (found.note) notes.push_back(*found.note);
  if (found.unembedded > 0)
    notes.push_back(
        fmt::format("{} digest(s) are not yet in the semantic index; search again later for them", found.unembedded));
  // Read on the blocking pool like the other index calls. The answer is already built, so a
  // failure here is only logged. `!pending` tests whether the read succeeded, not the count: a
  // successful 0 goes on to the second test and adds no note.
  auto counting = on_blocking_pool([index = ctx.mail_index] { return index->status().pending; });
  if (const auto pending = co_await std::move(counting); !pending)
    korvelith_core::log::line("assistant", fmt::format("search_emails: reading the mail index's status failed: {}",
                                                       pending.error()));
  else if (*pending > 0)
    notes.push_back(fmt::format("{} message(s) are indexed by snippet only, awaiting a summary", *pending));
  if (!notes.empty()) text += fmt::format("\n\n(Note: {})", joined(notes, "; "));
  co_return ToolResult::ok(std::move(text));
}

}  // namespace korvelith_agent::tools::google_tools
