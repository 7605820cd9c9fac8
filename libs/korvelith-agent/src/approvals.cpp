/*
 * Keeps tool calls that await a decision as one JSON file each under approvals/pending, and
 * appends their outcomes to approvals/log.jsonl. enqueue writes the file, begin_decision claims it
 * and hands out a Decision, and resolve logs the outcome and removes the file. Claims sit in a set
 * in memory, shared by the store and its Decisions and guarded by the mutex that also covers
 * resolutions. Expiry and other resolutions by id leave a claimed approval alone, so a decision in
 * progress wins.
 */
#include "korvelith_agent/approvals.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <korvelith_core/atomic_file.hpp>

namespace korvelith_agent::approvals {

namespace fs = std::filesystem;

// Owned jointly by the store and its Decisions, so a Decision can release its claim even after the
// store object is gone.
struct Decision::Shared {
  fs::path pending_dir;
  fs::path log_path;
  // Serialises every resolution, and guards `deciding`.
  std::mutex mu;
  // Ids claimed by a living Decision. Claims are not saved, so after a restart such an approval is
  // simply pending again.
  std::set<std::string, std::less<>> deciding;
};

namespace {

// Indexed by Outcome's numeric value in to_string and cast back from the index in parse_outcome,
// so the order must follow the enumerators.
constexpr std::string_view kOutcomes[] = {"approved", "denied", "expired"};
constexpr auto kLifetime = std::chrono::seconds(86400);
constexpr size_t kResultChars = 2000;
constexpr size_t kSummaryChars = 240;

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }

std::expected<std::string, std::string> string_field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

std::expected<clock::LocalTime, std::string> time_field(const Json& j, const char* key) {
  auto s = string_field(j, key);
  if (!s) return std::unexpected(s.error());
  auto t = clock::parse_rfc3339(*s);
  if (!t) return std::unexpected(std::string("invalid RFC 3339 time in `") + key + "`");
  return *t;
}

// Folds a missing, unparsable or incomplete file into nullopt, so a file that vanishes between
// listing and reading needs no special case.
std::optional<PendingApproval> read_pending(const fs::path& p) {
  auto text = util::read_utf8_file(p);
  if (!text) return std::nullopt;
  auto j = korvelith_core::json::parse_strict(*text);
  if (!j) return std::nullopt;
  auto a = PendingApproval::from_json(*j);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::string new_id() {
  thread_local std::mt19937_64 rng{(uint64_t(std::random_device{}()) << 32) ^ std::random_device{}()};
  // Zero padding gives 16 hex digits; with the four-character prefix that makes 20, the longest id
  // valid_id accepts.
  return fmt::format("apv-{:016x}", rng());
}

std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- records ----

OrderedJson PendingApproval::to_json() const {
  // from_json reads these same keys, and Resolved::to_json adds its own to this object, so a new
  // key must not clash with those.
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

// Stops at the first bad field and returns its message. Unknown keys are ignored, which lets
// Resolved::from_json pass a whole log record through here.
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
  return std::unexpected("unknown variant, expected one of `approved`, `denied`, `expired`");
}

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

// An id becomes part of a file name, so this check keeps slashes and dots out of the path. It
// wants the prefix and 1 to 16 hex digits: "apv-1f" passes, "apv-" and "apv-../x" do not.
bool valid_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 20 || !id.starts_with("apv-")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A missing or non-string argument leaves a gap instead of failing: web_fetch without a url gives
// "fetch ". The text is for reading; pending_match compares the arguments themselves.
std::string summarize(std::string_view tool, const Json& args) {
  std::string s;
  if (tool == "bash_exec") {
    s = "run `" + string_arg(args, "command") + "` in " + string_arg(args, "cwd");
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
    s = fmt::format("write {} bytes to {}/{}", bytes, string_arg(args, "root"), string_arg(args, "path"));
  } else {
    s = std::string(tool) + " " + korvelith_core::json::dump(args);
  }
  return std::string(util::utf8_take(s, kSummaryChars));
}

// Stricter than the library's ==, which converts between number types and so finds 1 equal to 1.0.
// Here an integer matches only an integer, whether stored signed or unsigned.
bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai || bi) {
    if (!(ai && bi)) return false;
    // Comparing signs first makes the 64-bit reads below exact: -1 against 18446744073709551615 is
    // rejected here, though a cast would make them equal. A signed 5 and an unsigned 5 both go on
    // and match.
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
      // Sizes are equal and keys unique, so finding each key of a in b is enough; key order does
      // not matter.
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

// Releases the claim whether or not the approval was resolved. It locks mu, so code holding mu
// must not destroy a Decision that still has its claim.
Decision::~Decision() {
  // A moved-from Decision has no claim left. begin_decision relies on this: its moved-from
  // temporary dies while mu is still held, and locking again would deadlock.
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->deciding.erase(approval_.id);
}

// ---- store ----

std::expected<ApprovalStore, util::IoError> ApprovalStore::open(const fs::path& state_dir) {
  auto shared = std::make_shared<Decision::Shared>();
  shared->pending_dir = state_dir / "approvals" / "pending";
  shared->log_path = state_dir / "approvals" / "log.jsonl";
  std::error_code ec;
  fs::create_directories(shared->pending_dir, ec);
  if (ec) return std::unexpected(util::IoError{ec, "create " + shared->pending_dir.string() + ": " + ec.message()});
  return ApprovalStore(std::move(shared));
}

const fs::path& ApprovalStore::pending_dir() const { return shared_->pending_dir; }
const fs::path& ApprovalStore::log_path() const { return shared_->log_path; }

std::expected<PendingApproval, util::IoError> ApprovalStore::enqueue(std::string session, std::string run_id,
                                                                     std::string tool, Json args, run::Origin origin,
                                                                     clock::LocalTime now) const {
  PendingApproval a;
  a.id = new_id();
  // Has to come before tool and args are moved away below.
  a.summary = summarize(tool, args);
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
  // The id is the file name, which is how get finds it. The temporary name ends in .tmp, so
  // pending, which accepts only .json, skips a file still being written.
  auto written = af::write(shared_->pending_dir / (a.id + ".json"), text,
                           af::WriteOptions{.mode = af::Mode::PrivateNew, .temp_name = a.id + ".json.tmp"});
  // An error number of zero would read as success in an error_code, so EIO replaces it.
  if (!written)
    return std::unexpected(util::IoError{std::error_code(written.error().error ? written.error().error : EIO,
                                                         std::generic_category()),
                                         written.error().message});
  return a;
}

// Takes no lock, so the list may be stale as soon as it is returned; whoever acts on an entry must
// look again under mu, as resolve does. Files that cannot be read are left out.
std::vector<PendingApproval> ApprovalStore::pending() const {
  std::vector<PendingApproval> out;
  std::error_code ec;
  fs::directory_iterator it(shared_->pending_dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    if (auto a = read_pending(p)) out.push_back(std::move(*a));
  }
  // Directory order is unspecified. Oldest first also means that pending_match returns the oldest
  // match.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.created_at.instant < y.created_at.instant; });
  return out;
}

std::vector<PendingApproval> ApprovalStore::pending_for_session(std::string_view session) const {
  auto all = pending();
  std::erase_if(all, [&](const auto& a) { return a.session != session; });
  return all;
}

std::optional<PendingApproval> ApprovalStore::pending_match(std::string_view session, std::string_view tool,
                                                            const Json& args) const {
  for (auto& a : pending_for_session(session))
    if (a.tool == tool && json_equal(a.args, args)) return std::move(a);
  return std::nullopt;
}

std::optional<PendingApproval> ApprovalStore::get(std::string_view id) const {
  if (!valid_id(id)) return std::nullopt;
  return read_pending(shared_->pending_dir / (std::string(id) + ".json"));
}

// Lookup and claim share one lock, so of two simultaneous calls one gets the Decision and the
// other InProgress. The lock ends on return but the claim lasts as long as the Decision, leaving
// other approvals free meanwhile.
std::expected<Decision, DecisionError> ApprovalStore::begin_decision(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  if (shared_->deciding.contains(id))
    return std::unexpected(DecisionError{DecisionError::Kind::InProgress,
                                         "approval " + std::string(id) + " is already being decided"});
  auto a = get(id);
  if (!a)
    return std::unexpected(DecisionError{DecisionError::Kind::NotPending,
                                         "no pending approval " + std::string(id) + " (it may have been decided already)"});
  shared_->deciding.insert(a->id);
  return Decision(shared_, std::move(*a));
}

// The caller must hold mu. Empty means the approval is no longer pending and nothing was written.
// The log line goes out before the pending file is removed, so if the log cannot be opened the
// approval stays pending instead of vanishing unrecorded.
std::expected<std::optional<Resolved>, util::IoError> ApprovalStore::resolve_locked(
    const std::string& id, Outcome outcome, std::string by, clock::LocalTime at,
    std::optional<CallResult> result) const {
  auto a = get(id);
  if (!a) return std::optional<Resolved>{};
  Resolved r;
  r.approval = std::move(*a);
  r.outcome = outcome;
  r.by = std::move(by);
  r.resolved_at = at;
  if (result) {
    r.result = std::string(util::utf8_take(result->text, kResultChars));
    r.result_is_error = result->is_error;
  }
  std::string line;
  try {
    line = korvelith_core::json::dump(r.to_json()) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(util::IoError::other(std::string("serialize resolution: ") + e.what()));
  }
  const int fd = ::open(shared_->log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::IoError::from_errno(errno, "open " + shared_->log_path.string()));
  std::string_view rest = line;
  // write may take fewer bytes than offered or be interrupted by a signal, so the remainder is
  // offered again.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::IoError::from_errno(err, "write " + shared_->log_path.string()));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  const auto pending_path = shared_->pending_dir / (id + ".json");
  // ENOENT is accepted: the file is gone, as intended.
  if (::unlink(pending_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(util::IoError::from_errno(errno, "remove " + pending_path.string()));
  return std::optional<Resolved>(std::move(r));
}

// Consumes the Decision. As a parameter it outlives the local lock, so its destructor can take mu
// again and drop the claim. That happens on failure too, after which a still pending approval can
// be claimed afresh.
std::expected<Resolved, util::IoError> ApprovalStore::resolve(Decision decision, Outcome outcome, std::string by,
                                                              clock::LocalTime at,
                                                              std::optional<CallResult> result) const {
  std::lock_guard lock(shared_->mu);
  auto r = resolve_locked(decision.approval().id, outcome, std::move(by), at, std::move(result));
  if (!r) return std::unexpected(r.error());
  if (!*r)
    return std::unexpected(util::IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                         "approval " + decision.approval().id + " is no longer pending"});
  return std::move(**r);
}

// Resolves without a claim. An empty result covers three cases: a malformed id, an approval being
// decided, and one no longer pending. Failures to write or remove files are errors.
std::expected<std::optional<Resolved>, util::IoError> ApprovalStore::resolve(std::string_view id, Outcome outcome,
                                                                             std::string by, clock::LocalTime at,
                                                                             std::optional<CallResult> result) const {
  if (!valid_id(id)) return std::optional<Resolved>{};
  std::lock_guard lock(shared_->mu);
  if (shared_->deciding.contains(id)) return std::optional<Resolved>{};
  return resolve_locked(std::string(id), outcome, std::move(by), at, std::move(result));
}

std::vector<std::string> ApprovalStore::expire(clock::LocalTime now) const {
  std::vector<std::string> out;
  for (const auto& a : pending()) {
    // An expiry time equal to now counts as expired.
    if (a.expires_at.instant > now.instant) continue;
    // Only what this call actually expired is reported: an approval decided (or being
    // decided) meanwhile is not announced as expired.
    auto r = resolve(a.id, Outcome::Expired, "expiry", now, std::nullopt);
    if (r && *r) out.push_back(a.id);
  }
  return out;
}

// Returns the newest records, up to limit, oldest of them first. Lines that do not decode to a
// full record are skipped, so one bad line does not hide the rest.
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
  // With 5 records and a limit of 2, the first 3 are erased; a limit of 0 empties the list.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace korvelith_agent::approvals
