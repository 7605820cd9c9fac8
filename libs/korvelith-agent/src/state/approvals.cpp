/*
 * Holds tool calls until they are decided, as one JSON file per approval, and appends outcomes to
 * a log. The file name carries the state: `id.json` is pending and `id.json.deciding` is claimed,
 * while a log line with the id means settled. begin_decision renames pending to claimed and hands
 * out a Decision; resolve appends the log line, then removes the claim. A claim with neither log
 * line nor holder marks an interrupted decision, which dismiss closes as unknown. One mutex orders
 * these steps within the process, and the atomic rename settles races between processes.
 */
#include "korvelith_agent/state/approvals.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <unicode/uchar.h>

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/utf8.hpp>

#include "korvelith_agent/tools/workspace.hpp"

namespace korvelith_agent::approvals {

namespace fs = std::filesystem;

// Owned jointly by the store and the Decisions it hands out, so a Decision can still release its
// id after the store object is gone.
struct Decision::Shared {
  fs::path pending_dir;
  fs::path log_path;
  // Serialises every resolution, and guards `deciding`.
  std::mutex mu;
  // Ids held by a live Decision of this process. The claim file alone can't tell a decision in
  // progress from one cut short; this set can. The transparent comparator allows lookup by
  // string_view.
  std::set<std::string, std::less<>> deciding;
};

namespace {

// Indexed by the value of Outcome, in both directions: to_string reads the slot and parse_outcome
// casts the slot number back. The order must follow the enumerators. These words are also stored
// in the log, so renaming one makes older lines fail to parse.
constexpr std::string_view kOutcomes[] = {"approved", "denied", "expired", "unknown"};
// 86400 seconds is 24 hours, counted from created_at.
constexpr auto kLifetime = std::chrono::seconds(86400);
constexpr size_t kResultChars = 2000;
constexpr size_t kSummaryChars = 240;

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }

// A missing key and a value of the wrong type give different messages. A JSON null counts as the
// wrong type, not as missing.
std::expected<std::string, std::string> string_field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

std::expected<clock::LocalTime, std::string> time_field(const Json& j, const char* key) {
  auto s = string_field(j, key);
  if (!s) return std::unexpected(s.error());
  auto t = clock::parse_stored_rfc3339(*s);
  if (!t) return std::unexpected(std::string("invalid RFC 3339 time in `") + key + "`");
  return *t;
}

// The record in `p`, which must be the file of its own id (`id` + `suffix`).
std::optional<PendingApproval> read_record(const fs::path& p, std::string_view suffix) {
  const std::string name = p.filename().string();
  if (!name.ends_with(suffix)) return std::nullopt;
  // For `apv-1f.json.deciding` and the claimed suffix this leaves `apv-1f`. The id inside the
  // record must equal it, so a file copied under another name is ignored.
  const std::string_view id = std::string_view(name).substr(0, name.size() - suffix.size());
  if (!valid_id(id)) return std::nullopt;
  auto text = util::read_utf8_file(p);
  if (!text) return std::nullopt;
  auto j = korvelith_core::json::parse_strict(*text);
  if (!j) return std::nullopt;
  auto a = PendingApproval::from_json(*j);
  if (!a || a->id != id) return std::nullopt;
  return std::move(*a);
}

// Neither suffix is an ending of the other, so a scan for pending records passes over claimed ones
// and the reverse.
constexpr std::string_view kPendingSuffix = ".json";
constexpr std::string_view kDecidingSuffix = ".json.deciding";

// The rename that claims or releases an approval reaches the disk before anything acts
// on it.
std::expected<void, util::IoError> sync_dir(const fs::path& dir) {
  auto synced = korvelith_core::atomic_file::sync_dir(dir);
  if (!synced) return std::unexpected(util::IoError::from_write(synced.error()));
  return {};
}

// Syncing the target's folder is enough because both callers rename within pending_dir, so one
// directory holds the old and the new name.
std::expected<void, util::IoError> rename_synced(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(util::IoError::from_errno(errno, "rename " + from.string()));
  return sync_dir(to.parent_path());
}

std::string new_id() {
  // Each thread has its own generator, so no lock is needed. Two draws of random_device fill the
  // upper and lower half of the 64-bit seed.
  thread_local std::mt19937_64 rng{(uint64_t(std::random_device{}()) << 32) ^ std::random_device{}()};
  // Zero padding gives 16 hex digits at all times: the value 0x1f becomes `apv-000000000000001f`,
  // 20 characters, the longest id valid_id accepts.
  return fmt::format("apv-{:016x}", rng());
}

// A character the owner must see for what it is: C0 and C1 controls, DEL, line and
// paragraph separators, direction-changing marks, and every default-ignorable code point
// (zero-width characters, the soft hyphen, variation selectors, tag characters, Hangul
// fillers), which a display draws as nothing.
bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;  // separators, embeddings, overrides
  if (c == 0x061C || c == 0x180E) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// `text` (valid UTF-8) with every such character written as \n, \r, \t or \u{XXXX}.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = korvelith_core::utf8::decode_at(text, i);
    if (!needs_escape(c)) {
      out.append(text.substr(i, len));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(c));
    }
    i += len;
  }
  return out;
}

// Absent, non-string and non-object input all give an empty string, so a summary can be built from
// malformed arguments.
std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- records ----

OrderedJson PendingApproval::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["session"] = session;
  j["run_id"] = run_id;
  j["tool"] = tool;
  j["args"] = OrderedJson(args);
  j["summary"] = summary;
  j["origin"] = origin.to_json();
  j["created_at"] = created_at.rfc3339();
  j["expires_at"] = expires_at.rfc3339();
  return j;
}

// Shared by pending files and log lines: Resolved::from_json passes the same object, with its
// extra keys, and those are ignored here. The first bad field ends the parse with its message.
// `integer_origin_tag` goes unchanged to Origin::from_json; log lines set it to true, while
// read_record leaves the default.
std::expected<PendingApproval, std::string> PendingApproval::from_json(const Json& j, bool integer_origin_tag) {
  if (!j.is_object()) return std::unexpected("invalid type: expected an approval object");
  PendingApproval a;
  for (auto [key, slot] : {std::pair{"id", &a.id}, std::pair{"session", &a.session}, std::pair{"run_id", &a.run_id},
                           std::pair{"tool", &a.tool}, std::pair{"summary", &a.summary}}) {
    auto s = string_field(j, key);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  auto args = j.find("args");
  if (args == j.end()) return std::unexpected(missing("args"));
  a.args = *args;
  auto origin = j.find("origin");
  if (origin == j.end()) return std::unexpected(missing("origin"));
  auto o = run::Origin::from_json(*origin, integer_origin_tag);
  if (!o) return std::unexpected(o.error());
  a.origin = std::move(*o);
  auto c = time_field(j, "created_at");
  if (!c) return std::unexpected(c.error());
  auto e = time_field(j, "expires_at");
  if (!e) return std::unexpected(e.error());
  a.created_at = *c;
  a.expires_at = *e;
  return a;
}

std::string_view to_string(Outcome outcome) { return kOutcomes[static_cast<size_t>(outcome)]; }

std::expected<Outcome, std::string> parse_outcome(const Json& value) {
  if (value.is_string()) {
    for (size_t i = 0; i < std::size(kOutcomes); ++i)
      if (value.get_ref<const std::string&>() == kOutcomes[i]) return static_cast<Outcome>(i);
  }
  return std::unexpected("unknown variant, expected one of `approved`, `denied`, `expired`, `unknown`");
}

// Flat form: the outcome fields sit beside those of the approval, not around them. Without a
// result both result keys are left out; with one, an unset error flag is written as false.
OrderedJson Resolved::to_json() const {
  OrderedJson j = approval.to_json();
  j["outcome"] = std::string(to_string(outcome));
  j["by"] = by;
  j["resolved_at"] = resolved_at.rfc3339();
  if (result) {
    j["result"] = *result;
    j["result_is_error"] = result_is_error.value_or(false);
  }
  return j;
}

std::expected<Resolved, std::string> Resolved::from_json(const Json& j) {
  auto a = PendingApproval::from_json(j, true);
  if (!a) return std::unexpected(a.error());
  Resolved r;
  r.approval = std::move(*a);
  auto o = j.find("outcome");
  if (o == j.end()) return std::unexpected(missing("outcome"));
  auto outcome = parse_outcome(*o);
  if (!outcome) return std::unexpected(outcome.error());
  r.outcome = *outcome;
  auto by = string_field(j, "by");
  if (!by) return std::unexpected(by.error());
  r.by = std::move(*by);
  auto at = time_field(j, "resolved_at");
  if (!at) return std::unexpected(at.error());
  r.resolved_at = *at;
  // Absent and null both mean that no result was recorded, but any other type that isn't a string
  // rejects the whole record.
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("invalid type for `result`: expected a string");
    r.result = it->get<std::string>();
  }
  if (auto it = j.find("result_is_error"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("invalid type for `result_is_error`: expected a boolean");
    r.result_is_error = it->get<bool>();
  }
  return r;
}

// Ids become file names, so this check comes before a path is built from a caller's id. After
// `apv-` it admits 1 to 16 hex digits of either case, which leaves no room for a slash or a dot:
// `apv-1F` passes, `apv-` and `apv-../x` don't.
bool valid_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 20 || !id.starts_with("apv-")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Builds the one-line text shown to the owner. Known tools get a sentence made from selected
// arguments; other tools get their name and the full arguments as JSON.
std::string summarize(std::string_view tool, const Json& args, const fs::path& first_root) {
  std::string s;
  if (tool == "bash_exec") {
    std::string cwd = string_arg(args, "cwd");
    // A blank cwd runs the command in the first root, so that is the folder to show.
    if (tools::workspace::trim_space(cwd).empty()) cwd = first_root.string();
    s = "run `" + string_arg(args, "command") + "` in " + cwd;
  } else if (tool == "web_fetch") {
    s = "fetch " + string_arg(args, "url");
  } else if (tool == "web_search") {
    s = "search the web for \"" + string_arg(args, "query") + "\"";
  } else if (tool == "create_calendar_event") {
    s = "add event \"" + string_arg(args, "title") + "\" at " + string_arg(args, "start");
  } else if (tool == "send_email") {
    s = "email " + string_arg(args, "to") + " \xE2\x80\x94 " + string_arg(args, "subject");
  } else if (tool == "write_file") {
    size_t bytes = 0;
    if (args.is_object())
      if (auto it = args.find("content"); it != args.end() && it->is_string()) bytes = it->get_ref<const std::string&>().size();
    // The file that will be written: an absolute path stands for itself, a relative one
    // lies under the root, and ".." is resolved so the owner sees where it lands.
    const fs::path path = string_arg(args, "path");
    // With root `/srv/a` and path `../b/x` the joined path `/srv/a/../b/x` is shown as `/srv/b/x`.
    const fs::path target = path.is_absolute() ? path : fs::path(string_arg(args, "root") + "/" + path.string());
    s = fmt::format("write {} bytes to {}", bytes, target.lexically_normal().string());
  } else {
    s = std::string(tool) + " " + korvelith_core::json::dump(args);
  }
  // The order matters: escaped needs valid UTF-8, so broken bytes are replaced first. The length
  // limit comes last and therefore counts the escapes, a newline as two characters.
  s = escaped(util::utf8_lossy(s));
  if (util::utf8_chars(s) <= kSummaryChars) return s;
  // A text of 241 or more characters keeps its first 239 and gains the ellipsis, which makes
  // exactly 240.
  return std::string(util::utf8_take(s, kSummaryChars - 1)) + "\u2026";
}

std::string outcome_unknown_text(std::string_view id) {
  return fmt::format("approval {} was being decided when it was interrupted; whether its action ran is unknown", id);
}

// Compares arguments strictly by value, so that a repeated call can be matched with a stored one.
// Integers match whether held as signed or unsigned, but 1 and 1.0 differ. Objects match by key,
// whatever the order of their members; arrays must agree element by element.
bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai || bi) {
    if (!(ai && bi)) return false;
    // The sign is compared first because -1 read as uint64_t would equal 18446744073709551615.
    // After that, negatives compare as signed and the rest as unsigned, so values above the
    // int64_t range are handled too.
    const bool an = !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool bn = !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (an != bn) return false;
    return an ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    case T::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// ---- Decision ----

Decision::Decision(Decision&& other) noexcept
    : shared_(std::move(other.shared_)), approval_(std::move(other.approval_)) {}

// Dropping a Decision without resolving it frees the id in memory but leaves the claim file, so
// the approval then shows up as interrupted. A moved-from Decision has no shared state, and its
// destructor does nothing.
Decision::~Decision() { release(); }

// Takes `mu` itself, so the caller must not hold it. A second call returns at once because
// `shared_` is empty by then.
void Decision::release() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->deciding.erase(approval_.id);
  shared_.reset();
}

// Returns a claimed approval to the pending state for another decision. The file is renamed back
// before the id leaves `deciding`, and on a failed rename the Decision remains held.
std::expected<void, util::IoError> Decision::give_back() {
  if (!shared_) return std::unexpected(util::IoError::other("approval " + approval_.id + " is no longer held"));
  {
    std::lock_guard lock(shared_->mu);
    const auto& dir = shared_->pending_dir;
    auto back = rename_synced(dir / (approval_.id + std::string(kDecidingSuffix)),
                              dir / (approval_.id + std::string(kPendingSuffix)));
    if (!back) return back;
  }
  // The block above has ended and let go of `mu`, which is not recursive; release would deadlock
  // inside it.
  release();
  return {};
}

// ---- store ----

std::expected<ApprovalStore, util::IoError> ApprovalStore::open(const fs::path& state_dir) {
  auto shared = std::make_shared<Decision::Shared>();
  shared->pending_dir = state_dir / "approvals" / "pending";
  shared->log_path = state_dir / "approvals" / "log.jsonl";
  // The parent comes first in the list, since the pending folder lies inside it.
  for (const auto& dir : {state_dir / "approvals", shared->pending_dir})
    if (auto made = util::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return ApprovalStore(std::move(shared));
}

const fs::path& ApprovalStore::pending_dir() const { return shared_->pending_dir; }
const fs::path& ApprovalStore::log_path() const { return shared_->log_path; }

std::expected<PendingApproval, util::IoError> ApprovalStore::enqueue(std::string session, std::string run_id,
                                                                     std::string tool, Json args, run::Origin origin,
                                                                     clock::LocalTime now,
                                                                     const fs::path& first_root) const {
  PendingApproval a;
  a.id = new_id();
  // The summary needs the tool name and the arguments, so it is made before both are moved into
  // the record.
  a.summary = summarize(tool, args, first_root);
  a.session = std::move(session);
  a.run_id = std::move(run_id);
  a.tool = std::move(tool);
  a.args = std::move(args);
  a.origin = std::move(origin);
  a.created_at = now;
  a.expires_at = now.plus(kLifetime);
  std::string text;
  try {
    text = korvelith_core::json::dump_pretty(a.to_json());
  } catch (const std::exception& e) {
    return std::unexpected(util::IoError::other(std::string("serialize approval: ") + e.what()));
  }
  namespace af = korvelith_core::atomic_file;
  auto written = af::write(shared_->pending_dir / (a.id + std::string(kPendingSuffix)), text,
                           af::WriteOptions{.mode = af::Mode::PrivateNew, .temp_name = a.id + ".json.tmp"});
  if (!written) return std::unexpected(util::IoError::from_write(written.error()));
  return a;
}

namespace {

// Best effort: a folder that can't be opened gives an empty list, an error midway ends the scan
// with what was read, and unreadable records are skipped. Oldest first; records with equal times
// keep the order of the directory scan.
std::vector<PendingApproval> records_in(const fs::path& dir, std::string_view suffix) {
  std::vector<PendingApproval> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto a = read_record(it->path(), suffix)) out.push_back(std::move(*a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.created_at.instant < y.created_at.instant; });
  return out;
}

}  // namespace

std::vector<PendingApproval> ApprovalStore::pending() const { return records_in(shared_->pending_dir, kPendingSuffix); }

std::vector<PendingApproval> ApprovalStore::pending_for_session(std::string_view session) const {
  auto all = pending();
  std::erase_if(all, [&](const auto& a) { return a.session != session; });
  return all;
}

// Pending approvals come first, then claimed ones, so the list as a whole is not sorted by time. A
// claim counts as undecided while its Decision is held here or while the log has no line for it.
std::vector<PendingApproval> ApprovalStore::undecided_for_session(std::string_view session) const {
  auto out = pending_for_session(session);
  std::lock_guard lock(shared_->mu);
  for (auto& a : records_in(shared_->pending_dir, kDecidingSuffix))
    if (a.session == session && (shared_->deciding.contains(a.id) || !logged(a.id))) out.push_back(std::move(a));
  return out;
}

std::optional<PendingApproval> ApprovalStore::pending_match(std::string_view session, std::string_view tool,
                                                            const Json& args) const {
  for (auto& a : pending_for_session(session))
    if (a.tool == tool && json_equal(a.args, args)) return std::move(a);
  return std::nullopt;
}

// Unlike pending_match this looks at claimed records and in all sessions. It finds an identical
// call whose outcome is not yet in the log, whether it is still being decided or was interrupted.
std::optional<PendingApproval> ApprovalStore::unresolved_match(std::string_view tool, const Json& args) const {
  std::lock_guard lock(shared_->mu);
  for (auto& a : records_in(shared_->pending_dir, kDecidingSuffix))
    if (a.tool == tool && json_equal(a.args, args) && !logged(a.id)) return std::move(a);
  return std::nullopt;
}

std::optional<PendingApproval> ApprovalStore::get(std::string_view id) const {
  if (!valid_id(id)) return std::nullopt;
  return read_record(shared_->pending_dir / (std::string(id) + std::string(kPendingSuffix)), kPendingSuffix);
}

// Reads the entire log, as the maximum limit drops nothing. It doesn't take `mu`, which lets
// callers that already hold it use it.
bool ApprovalStore::logged(std::string_view id) const {
  for (const auto& r : resolved(std::numeric_limits<size_t>::max()))
    if (r.approval.id == id) return true;
  return false;
}

// Lists claims left without a holder or an outcome, and tidies up on the way. A logged claim means
// that the process stopped, or the removal failed, after the log line was written; nothing remains
// to be decided, so its file is deleted.
std::vector<PendingApproval> ApprovalStore::interrupted() const {
  std::lock_guard lock(shared_->mu);
  auto claimed = records_in(shared_->pending_dir, kDecidingSuffix);
  std::erase_if(claimed, [&](const PendingApproval& a) {
    if (shared_->deciding.contains(a.id)) return true;
    if (!logged(a.id)) return false;
    std::error_code ec;
    fs::remove(shared_->pending_dir / (a.id + std::string(kDecidingSuffix)), ec);
    return true;
  });
  return claimed;
}

// Settles an interrupted claim as unknown without running anything. It refuses an id held by a
// live Decision, and one without a claim file or already logged, so an outcome isn't recorded
// twice.
std::expected<Resolved, DecisionError> ApprovalStore::dismiss(std::string_view id, std::string by,
                                                             clock::LocalTime at) const {
  using Kind = DecisionError::Kind;
  const std::string name(id);
  auto none = [&] {
    return std::unexpected(DecisionError{Kind::NotPending, "no approval " + name + " whose outcome is unknown"});
  };
  if (!valid_id(id)) return none();
  std::lock_guard lock(shared_->mu);
  if (shared_->deciding.contains(id))
    return std::unexpected(DecisionError{Kind::InProgress, "approval " + name + " is already being decided"});
  const auto claim_path = shared_->pending_dir / (name + std::string(kDecidingSuffix));
  auto a = read_record(claim_path, kDecidingSuffix);
  if (!a || logged(id)) return none();
  Resolved r;
  r.approval = std::move(*a);
  r.outcome = Outcome::Unknown;
  r.by = std::move(by);
  r.resolved_at = at;
  std::string line;
  try {
    line = korvelith_core::json::dump(r.to_json()) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(DecisionError{Kind::Failed, std::string("serialize resolution: ") + e.what()});
  }
  if (auto appended = util::append_line(shared_->log_path, line, true); !appended)
    return std::unexpected(DecisionError{Kind::Failed, appended.error().message});
  // Once logged the claim is settled; a file left behind is cleared by the next look.
  if (::unlink(claim_path.c_str()) != 0 && errno != ENOENT)
    korvelith_core::log::line("assistant", fmt::format("approval {} dismissed, but its claim stays: {}", name,
                                                       util::IoError::from_errno(errno, "remove").message));
  korvelith_core::log::line("assistant", fmt::format("approval {} ({}) dismissed by {}; whether it ran is unknown",
                                                     name, r.approval.summary, r.by));
  return r;
}

// Claims an approval for one decider. Within the process `mu` and `deciding` keep a second caller
// out; between processes the rename does, since it succeeds for one of them and the other gets
// ENOENT. On success the claim is on disk before the caller receives the Decision and can act.
std::expected<Decision, DecisionError> ApprovalStore::begin_decision(std::string_view id) const {
  using Kind = DecisionError::Kind;
  const std::string name(id);
  auto not_pending = [&] {
    return std::unexpected(
        DecisionError{Kind::NotPending, "no pending approval " + name + " (it may have been decided already)"});
  };
  if (!valid_id(id)) return not_pending();
  std::lock_guard lock(shared_->mu);
  if (shared_->deciding.contains(id))
    return std::unexpected(DecisionError{Kind::InProgress, "approval " + name + " is already being decided"});
  const auto pending_path = shared_->pending_dir / (name + std::string(kPendingSuffix));
  const auto claim_path = shared_->pending_dir / (name + std::string(kDecidingSuffix));
  auto a = read_record(pending_path, kPendingSuffix);
  if (!a) {
    std::error_code ec;
    // No pending file but an unlogged claim: the decision started and its end was not recorded.
    // That gets its own error kind, because the action may have run.
    if (fs::exists(claim_path, ec) && !logged(id))
      return std::unexpected(DecisionError{Kind::OutcomeUnknown, outcome_unknown_text(name)});
    return not_pending();
  }
  if (::rename(pending_path.c_str(), claim_path.c_str()) != 0) {
    if (errno == ENOENT) return not_pending();  // another process claimed it first
    return std::unexpected(
        DecisionError{Kind::Failed, util::IoError::from_errno(errno, "claim approval " + name).message});
  }
  if (auto synced = sync_dir(shared_->pending_dir); !synced) {
    (void)::rename(claim_path.c_str(), pending_path.c_str());
    return std::unexpected(DecisionError{Kind::Failed, synced.error().message});
  }
  shared_->deciding.insert(name);
  return Decision(shared_, std::move(*a));
}

// Records the outcome of a held Decision. The log line goes first and the claim is removed after
// it: a stop between the two leaves a logged claim that interrupted clears, whereas the reverse
// order could lose the outcome. Taking the Decision by value means that its id is released on each
// return path.
std::expected<Resolved, util::IoError> ApprovalStore::resolve(Decision decision, Outcome outcome, std::string by,
                                                              clock::LocalTime at,
                                                              std::optional<CallResult> result) const {
  if (!decision.shared_)
    return std::unexpected(util::IoError::other("approval " + decision.approval().id + " is no longer held"));
  Resolved r;
  r.approval = decision.approval();
  r.outcome = outcome;
  r.by = std::move(by);
  r.resolved_at = at;
  if (result) {
    r.result = std::string(util::utf8_take(result->text, kResultChars));
    r.result_is_error = result->is_error;
  }
  const auto claim_path = shared_->pending_dir / (r.approval.id + std::string(kDecidingSuffix));
  std::string line;
  try {
    line = korvelith_core::json::dump(r.to_json()) + "\n";
  } catch (const std::exception& e) {
    line.clear();
    auto error = util::IoError::other(std::string("serialize resolution: ") + e.what());
    // `mu` is not held yet, so give_back may lock it. The failure branch below runs under the lock
    // and therefore renames directly.
    if (outcome != Outcome::Approved) (void)decision.give_back();
    return std::unexpected(std::move(error));
  }
  {
    std::lock_guard lock(shared_->mu);
    if (auto appended = util::append_line(shared_->log_path, line, true); !appended) {
      // Nothing ran for a denial or an expiry, so it may be decided again; an approved
      // call may have, so it stays claimed.
      if (outcome != Outcome::Approved)
        (void)rename_synced(claim_path, shared_->pending_dir / (r.approval.id + std::string(kPendingSuffix)));
      return std::unexpected(appended.error());
    }
    if (::unlink(claim_path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(util::IoError::from_errno(errno, "remove " + claim_path.string()));
  }
  decision.release();
  return r;
}

// Claims and resolves in one call, for callers with no action to run in between. An empty optional
// means that the approval could not be claimed because it is not pending, is being decided or has
// an unknown outcome; real failures come back as errors.
std::expected<std::optional<Resolved>, util::IoError> ApprovalStore::resolve(std::string_view id, Outcome outcome,
                                                                             std::string by, clock::LocalTime at,
                                                                             std::optional<CallResult> result) const {
  auto decision = begin_decision(id);
  if (!decision) {
    if (decision.error().kind == DecisionError::Kind::Failed)
      return std::unexpected(util::IoError::other(decision.error().message));
    return std::optional<Resolved>{};
  }
  auto r = resolve(std::move(*decision), outcome, std::move(by), at, std::move(result));
  if (!r) return std::unexpected(r.error());
  return std::optional<Resolved>(std::move(*r));
}

std::vector<std::string> ApprovalStore::expire(clock::LocalTime now) const {
  std::vector<std::string> out;
  for (const auto& a : pending()) {
    // The limit is inclusive: an approval whose expires_at equals `now` expires.
    if (a.expires_at.instant > now.instant) continue;
    // Only what this call actually expired is reported: an approval decided (or being
    // decided) meanwhile is not announced as expired.
    auto r = resolve(a.id, Outcome::Expired, "expiry", now, std::nullopt);
    if (r && *r) out.push_back(a.id);
  }
  return out;
}

// Returns the newest `limit` records in file order, oldest first: with five valid lines and a
// limit of 2, the fourth and fifth. Lines that are not valid UTF-8, JSON or a complete record are
// skipped, so a line cut short doesn't hide the others. A log that can't be opened gives an empty
// list.
std::vector<Resolved> ApprovalStore::resolved(size_t limit) const {
  std::vector<Resolved> out;
  std::ifstream in(shared_->log_path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (util::utf8_valid_prefix(line) != line.size()) continue;
    auto j = korvelith_core::json::parse_strict(line);
    if (!j) continue;
    auto r = Resolved::from_json(*j);
    if (r) out.push_back(std::move(*r));
  }
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace korvelith_agent::approvals
