/*
 * Converts inbox items to JSON and keeps them in a single file. inbox_text builds the whole list
 * through to_json and kind_json, write_inbox saves that text with an atomic write, and read_inbox
 * decodes it again after checking file type, size and encoding. A missing file reads as an empty
 * inbox, while every other failure comes back as an error text. Field names and date formats
 * written here are the stored format, so a change to them affects inboxes already on disk.
 */
#include "korvelith_agent/organizer/records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>

#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/organizer/temp_files.hpp"
#include "korvelith_agent/util.hpp"

namespace korvelith_agent::organizer {

namespace {

using korvelith_core::json::OrderedJson;

// These helpers turn an absent value into an empty OrderedJson, so the key is still written and
// the record keeps the same set of keys.
OrderedJson date_json(const std::optional<Date>& d) { return d ? OrderedJson(d->text()) : OrderedJson(); }
OrderedJson time_json(const std::optional<clock::LocalTime>& t) { return t ? OrderedJson(t->rfc3339()) : OrderedJson(); }
OrderedJson text_json(const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(); }

OrderedJson tracking_json(const std::optional<Tracking>& t) { return t ? to_json(*t) : OrderedJson(); }

// The "kind" key tells which of the watch types the other keys belong to.
OrderedJson kind_json(const ItemKind& watch) {
  using K = ItemKind;
  OrderedJson j;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, K::Commitment>) {
          j["kind"] = "commitment";
        } else if constexpr (std::is_same_v<T, K::FollowUp>) {
          j["kind"] = "follow_up";
          j["follow_up"] = korvelith_core::decode::token(v.follow_up);
          j["account"] = text_json(v.account);
          j["message_id"] = text_json(v.message_id);
          j["thread_id"] = text_json(v.thread_id);
          // Unlike the optional fields above, the key is left out altogether when there is no
          // quote.
          if (v.quote) j["quote"] = *v.quote;
        } else if constexpr (std::is_same_v<T, K::Flight>) {
          j["kind"] = "flight";
          j["ident"] = v.ident;
          j["departure_at"] = v.departure_at.rfc3339();
          j["destination"] = v.destination;
        } else if constexpr (std::is_same_v<T, K::Package>) {
          j["kind"] = "package";
          j["tracking_id"] = v.tracking_id;
          j["away_from"] = date_json(v.away_from);
          j["away_until"] = date_json(v.away_until);
        } else {
          // This branch takes whatever type is left, which is the order. A type added to the
          // variant needs its own branch above, or it would be handled here as an order.
          j["kind"] = "order";
          j["merchant"] = v.merchant;
          j["order_ref"] = text_json(v.order_ref);
          j["items"] = v.items;
          j["expected_from"] = date_json(v.expected_from);
          j["expected_until"] = date_json(v.expected_until);
          j["tracking"] = tracking_json(v.tracking);
          j["track_wanted"] = v.track_wanted;
          j["away_from"] = date_json(v.away_from);
          j["away_until"] = date_json(v.away_until);
          j["account"] = v.account;
          j["message_id"] = v.message_id;
          j["thread_id"] = v.thread_id;
        }
      },
      watch.value);
  return j;
}

}  // namespace

// Pads with zeros, so 7 March 2025 becomes "2025-03-07", the ten-character form that parse()
// requires.
std::string Date::text() const {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Date> Date::parse(std::string_view text) {
  // The length is tested first, which makes the fixed positions below valid to read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      // Only plain digits are accepted, so a sign or a space inside a field fails the parse.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone do not make a date: "2025-02-30" gets this far and is refused here because
  // February has no such day.
  if (!ymd.ok()) return std::nullopt;
  return Date{ymd};
}

OrderedJson to_json(const Tracking& t) {
  OrderedJson j;
  j["carrier"] = text_json(t.carrier);
  j["number"] = t.number;
  return j;
}

OrderedJson to_json(const Item& item) {
  OrderedJson j;
  j["id"] = item.id;
  j["title"] = item.title;
  j["notes"] = item.notes;
  j["source"] = item.source;
  j["source_url"] = text_json(item.source_url);
  j["due_at"] = time_json(item.due_at);
  j["watch"] = kind_json(item.watch);
  j["created_at"] = item.created_at.rfc3339();
  j["done"] = item.done;
  j["snoozed_until"] = time_json(item.snoozed_until);
  j["last_checked"] = time_json(item.last_checked);
  j["next_check"] = time_json(item.next_check);
  j["status"] = item.status;
  j["last_error"] = text_json(item.last_error);
  j["monitoring_finished"] = item.monitoring_finished;
  j["revision"] = item.revision;
  j["provider_id"] = text_json(item.provider_id);
  j["fingerprint"] = item.fingerprint;
  j["pending_notice"] = text_json(item.pending_notice);
  j["notified_at"] = time_json(item.notified_at);
  j["failures"] = item.failures;
  j["proposed"] = item.proposed;
  j["draft"] = text_json(item.draft);
  j["kept"] = item.kept;
  // These three keys appear only while their values are set.
  if (item.posting_notice) j["posting_notice"] = *item.posting_notice;
  if (item.posting_since) j["posting_since"] = item.posting_since->rfc3339();
  if (item.posted_notice) j["posted_notice"] = *item.posted_notice;
  return j;
}

std::string inbox_text(const std::vector<Item>& items) {
  // Starts as an array so that an inbox without items is saved as an empty list.
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return korvelith_core::json::dump_pretty(list);
}

namespace {
// 64 MiB, or 67,108,864 bytes. A larger file is refused by read_inbox, not read in part.
constexpr std::uintmax_t kMaxInboxBytes = 64u << 20;
}  // namespace

std::expected<std::vector<Item>, std::string> read_inbox(const std::filesystem::path& path) {
  // Opened once, without blocking, and checked and read on that descriptor: a pipe put in
  // the file's place between a check by name and the read would hold the opening for good,
  // and only a size a thousand items can take is read, however far the file has grown.
  korvelith_core::fsguard::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.is_open()) {
    // Saved at once, because building the message below may make calls that change errno.
    const int err = errno;
    // No file yet means no items. Other errors must stay errors: an unreadable inbox taken for an
    // empty one could be overwritten by the next save.
    if (err == ENOENT) return std::vector<Item>{};
    return std::unexpected(util::IoError::from_errno(err, "read " + path.string()).message);
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(util::IoError::from_errno(errno, "read " + path.string()).message);
  if (!S_ISREG(st.st_mode)) return std::unexpected("read inbox: " + path.string() + " is not a regular file");
  // The descriptor is handed over here, so file must not be used after this line.
  auto read = korvelith_core::fsguard::read_bounded(std::move(file), kMaxInboxBytes);
  if (!read) return std::unexpected("read inbox: " + read.error().message());
  // A cut-off list is an error, since decoding part of it could lose items.
  if (read->truncated) return std::unexpected("read inbox: " + path.string() + " is too large");
  // The valid prefix must cover the whole content; one bad byte anywhere makes it shorter and
  // fails the read.
  if (util::utf8_valid_prefix(read->bytes) != read->bytes.size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto items = korvelith_core::decode::from_bytes<std::vector<Item>>(read->bytes);
  if (!items) return std::unexpected("read inbox: " + items.error().text_without_path());
  return std::move(*items);
}

std::expected<void, std::string> write_inbox(const std::filesystem::path& path, const std::vector<Item>& items) {
  // Like the state folder that holds it: owner-only.
  if (path.has_parent_path())
    if (auto made = util::ensure_private_dir(path.parent_path()); !made) return std::unexpected(made.error().message);
  // Owner-only even when the file was copied in or restored with wider rights.
  if (auto written = memory::atomic_write(path, inbox_text(items), korvelith_core::atomic_file::Mode::Private);
      !written)
    return std::unexpected("save inbox: " + written.error().message);
  return {};
}

// Removes a temporary file left beside the target by a write that did not finish. Finding none is
// the normal case and is not reported; any other failure is logged and does not stop the caller.
void sweep_temp(const std::filesystem::path& target) {
  const auto temp = memory::atomic_temp_path(target);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    korvelith_core::log::line("assistant", util::IoError::from_errno(errno, "remove " + temp.string()).message);
}

}  // namespace korvelith_agent::organizer
