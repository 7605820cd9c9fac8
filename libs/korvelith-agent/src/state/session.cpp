#include "korvelith_agent/state/session.hpp"

#include <fmt/format.h>
#include <korvelith_core/decode.hpp>
#include <korvelith_core/log.hpp>
#include <korvelith_core/runtime.hpp>

#include <korvelith_core/atomic_file.hpp>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <set>

namespace korvelith_agent::session {

namespace fs = std::filesystem;

std::atomic<uint64_t> NEXT_TICKET{1};

namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::expected<SessionKey, std::string> SessionKey::parse(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 80 && key_char(text[0]) && text[0] != '.' && text[0] != '_' &&
                  text[0] != '-' && std::all_of(text.begin(), text.end(), key_char);
  if (!ok) return std::unexpected("invalid session key " + korvelith_core::decode::quote(text));
  return SessionKey(std::string(text));
}

// ---- Session ----

Session::~Session() {
  // Rows still kept back had a run that never ended (its task was dropped): they are
  // written now rather than lost with the session.
  for (auto& row : held_back_) {
    try {
      if (auto stored = transcript_.append(std::move(row)); !stored)
        korvelith_core::log::line("assistant", fmt::format("session {}: keeping a held row: {}", key_.str(),
                                                           stored.error().message));
    } catch (const std::exception& e) {
      korvelith_core::log::line("assistant", fmt::format("session {}: keeping a held row: {}", key_.str(), e.what()));
    }
  }
}

std::optional<RunClaim> Session::try_begin_run() {
  std::lock_guard lock(mu_);
  if (token_) return std::nullopt;
  korvelith_core::CancelToken token;
  ticket_ = NEXT_TICKET.fetch_add(1, std::memory_order_relaxed);
  token_ = token;
  return RunClaim{token, ticket_};
}

bool Session::cancel() {
  std::lock_guard lock(mu_);
  if (!token_) return false;
  token_->cancel();
  return true;
}

std::vector<transcript::TranscriptRow> Session::end_run(const RunClaim& claim) {
  std::lock_guard lock(mu_);
  std::vector<transcript::TranscriptRow> written;
  if (!token_ || ticket_ != claim.ticket) return written;
  // Written before the slot is free, so the next run's message comes after them. A row
  // that cannot be written is lost, as it would have been without the wait.
  for (auto& row : held_back_) {
    if (auto stored = transcript_.append(std::move(row)))
      written.push_back(std::move(*stored));
    else
      korvelith_core::log::line("assistant", fmt::format("session {}: keeping a held row: {}", key_.str(),
                                                         stored.error().message));
  }
  held_back_.clear();
  token_.reset();
  return written;
}

std::expected<std::optional<transcript::TranscriptRow>, util::IoError> Session::append_between_runs(
    transcript::NewRow row) {
  // Under the slot's lock: a claim cannot come between the check and the write.
  std::lock_guard lock(mu_);
  if (token_) {
    held_back_.push_back(std::move(row));
    return std::nullopt;
  }
  auto stored = transcript_.append(std::move(row));
  if (!stored) return std::unexpected(stored.error());
  return std::optional<transcript::TranscriptRow>(std::move(*stored));
}

bool Session::running() const {
  std::lock_guard lock(mu_);
  return token_.has_value();
}

korvelith_core::json::OrderedJson SessionSummary::to_json() const {
  korvelith_core::json::OrderedJson j = korvelith_core::json::OrderedJson::object();
  j["key"] = key.str();
  j["rows"] = rows;
  j["running"] = running;
  if (updated_at) j["updated_at"] = *updated_at;
  return j;
}

// ---- SessionStore ----

std::expected<std::unique_ptr<SessionStore>, util::IoError> SessionStore::open(fs::path dir) {
  if (auto made = util::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return std::unique_ptr<SessionStore>(new SessionStore(std::move(dir)));
}

std::expected<std::shared_ptr<Session>, util::IoError> SessionStore::get_or_create(const SessionKey& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  }
  auto t = transcript::Transcript::open(path_of(key));
  if (!t) return std::unexpected(t.error());
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  // Before anyone can start a run on it: a run found unfinished now is an earlier
  // process's. A mark that cannot be written is tried again at the next start.
  if (auto marked = t->mark_interrupted(); !marked)
    korvelith_core::log::line("assistant", fmt::format("session {}: marking an interrupted run: {}", key.str(),
                                                       marked.error().message));
  auto [it, inserted] = sessions_.emplace(key, std::make_shared<Session>(key, std::move(*t)));
  return it->second;
}

std::expected<std::shared_ptr<Session>, util::IoError> SessionStore::get(const SessionKey& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  }
  std::error_code ec;
  if (!fs::exists(path_of(key), ec)) return std::shared_ptr<Session>{};
  return get_or_create(key);
}

namespace {

using korvelith_core::json::Json;

std::map<SessionKey, transcript::Outline> read_outlines(const fs::path& path) {
  std::map<SessionKey, transcript::Outline> out;
  auto text = util::read_text(path);
  if (!text) return out;
  auto j = korvelith_core::json::parse_strict(*text);
  // A summary that does not read is only a cache: every session is read again.
  if (!j || !j->is_object()) return out;
  auto sessions = j->find("sessions");
  if (sessions == j->end() || !sessions->is_object()) return out;
  for (const auto& [name, v] : sessions->items()) {
    auto key = SessionKey::parse(name);
    if (!key || !v.is_object()) continue;
    auto bytes = v.find("bytes"), mtime = v.find("mtime_ns"), rows = v.find("rows"), cut = v.find("cut_short");
    auto inode = v.find("inode"), ctime = v.find("ctime_ns");
    // An outline kept before it named its file's inode is read again, like a stale one.
    if (bytes == v.end() || !bytes->is_number_unsigned() || mtime == v.end() || !mtime->is_number_integer() ||
        rows == v.end() || !rows->is_number_unsigned() || cut == v.end() || !cut->is_boolean() ||
        inode == v.end() || !inode->is_number_unsigned() || ctime == v.end() || !ctime->is_number_integer())
      continue;
    transcript::Outline o;
    o.bytes = bytes->get<uint64_t>();
    o.mtime_ns = mtime->get<int64_t>();
    o.inode = inode->get<uint64_t>();
    o.ctime_ns = ctime->get<int64_t>();
    o.rows = rows->get<uint64_t>();
    o.cut_short = cut->get<bool>();
    // Kept without it, an outline is still good; only its next change is read whole.
    if (auto tail = v.find("tail_hash"); tail != v.end() && tail->is_number_unsigned()) o.tail_hash = tail->get<uint64_t>();
    if (auto at = v.find("updated_at"); at != v.end()) {
      if (!at->is_string()) continue;
      o.updated_at = at->get<std::string>();
    }
    out.emplace(std::move(*key), std::move(o));
  }
  return out;
}

std::string outlines_text(const std::map<SessionKey, transcript::Outline>& outlines) {
  korvelith_core::json::OrderedJson sessions = korvelith_core::json::OrderedJson::object();
  for (const auto& [key, o] : outlines) {
    korvelith_core::json::OrderedJson v = korvelith_core::json::OrderedJson::object();
    v["bytes"] = o.bytes;
    v["mtime_ns"] = o.mtime_ns;
    v["inode"] = o.inode;
    v["ctime_ns"] = o.ctime_ns;
    v["rows"] = o.rows;
    if (o.updated_at) v["updated_at"] = *o.updated_at;
    v["cut_short"] = o.cut_short;
    if (o.tail_hash != 0) v["tail_hash"] = o.tail_hash;
    sessions[key.str()] = std::move(v);
  }
  korvelith_core::json::OrderedJson j = korvelith_core::json::OrderedJson::object();
  j["sessions"] = std::move(sessions);
  return korvelith_core::json::dump(j);
}

}  // namespace

namespace {

// What a list compares of a transcript with its outline: its size, change times and inode.
struct FileStamp {
  bool found = false;
  uint64_t bytes = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  int64_t ctime_ns = 0;
};

// The transcript of `key` in the folder open as `dir_fd`.
FileStamp stamp_at(int dir_fd, const SessionKey& key) {
  const std::string name = key.str() + ".jsonl";
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return {};
  return FileStamp{true, static_cast<uint64_t>(st.st_size),
                   int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_ino),
                   int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool matches(const transcript::Outline& o, const FileStamp& s) {
  return s.found && o.bytes == s.bytes && o.mtime_ns == s.mtime_ns && o.inode == s.inode && o.ctime_ns == s.ctime_ns;
}

// The summary of a session that is not loaded, from `outlines` when its outline matches
// the file `stamp` describes, else read from its transcript; none when it must be loaded
// (it cannot be read, or opening it marks an interrupted run).
std::optional<SessionSummary> outlined(const SessionStore& store, std::map<SessionKey, transcript::Outline>& outlines,
                                       const SessionKey& key, const FileStamp& stamp, bool& changed) {
  if (!stamp.found) return std::nullopt;
  auto it = outlines.find(key);
  if (it == outlines.end() || !matches(it->second, stamp)) {
    const fs::path path = store.path_of(key);
    // A transcript that only grew (the usual change: rows appended) is read from where its
    // outline ended.
    std::optional<transcript::Outline> grown;
    if (it != outlines.end() && it->second.inode == stamp.inode && stamp.bytes > it->second.bytes)
      grown = transcript::Transcript::outline_grown(path, it->second);
    if (!grown) {
      auto read = transcript::Transcript::outline(path);
      if (!read) return std::nullopt;
      grown = std::move(*read);
    }
    it = outlines.insert_or_assign(key, std::move(*grown)).first;
    changed = true;
  }
  if (it->second.cut_short) return std::nullopt;
  return SessionSummary{key, it->second.rows, false, it->second.updated_at};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Stating each transcript is most of what a warm list of sessions on disk costs: one stat
// costs about as much as listing a loaded session whole.
// A list stats this many transcripts or more with the blocking pool's help, in slices of
// kSlice. (`bench_agent_store <sessions>`: with four helpers a warm list of 128 on-disk
// sessions takes about a tenth less time, one of 256 about a third less, one of 1,000
// about half.)
constexpr size_t kSharedFrom = 128;
constexpr size_t kSlice = 16;

// How many jobs of the blocking pool may help one list: one fewer than the processors this
// process may run on, at most four.
unsigned helpers_wanted() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cpus - 1, 0, 4));
}

using Slice = std::function<void(size_t begin, size_t end)>;

// One shared run of slices: the calling thread and the helpers that came in time take
// slices from `next` until none is left.
struct SharedSlices {
  std::mutex mu;
  std::condition_variable idle;
  const Slice* job = nullptr;  // valid while the caller has not closed, and while a helper is busy
  size_t n = 0;
  std::atomic<size_t> next{0};
  unsigned busy = 0;
  bool closed = false;
  std::exception_ptr failure;

  void take() {
    try {
      for (;;) {
        const size_t begin = next.fetch_add(kSlice, std::memory_order_relaxed);
        if (begin >= n) return;
        (*job)(begin, std::min(n, begin + kSlice));
      }
    } catch (...) {
      next.store(n, std::memory_order_relaxed);  // the rest is not started
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  }
};

// Calls `slice` for consecutive slices of [0, n), on this thread and on up to `helpers`
// jobs of the blocking pool, and returns when every slice is done (rethrowing what one
// threw). This thread takes slices too and waits only for helpers already at work, never
// for one still queued: a list run on a pool whose threads are all busy (with lists, say)
// does the whole job alone rather than wait for itself.
void run_shared(size_t n, unsigned helpers, const Slice& slice) {
  auto shared = std::make_shared<SharedSlices>();
  shared->job = &slice;
  shared->n = n;
  try {
    for (unsigned i = 0; i < helpers; ++i)
      korvelith_core::rt::asio::post(korvelith_core::rt::blocking_pool(), [shared] {
        {
          std::lock_guard lock(shared->mu);
          if (shared->closed) return;
          ++shared->busy;
        }
        korvelith_core::rt::detail::BlockingJob counted;
        shared->take();
        std::lock_guard lock(shared->mu);
        if (--shared->busy == 0) shared->idle.notify_all();
      });
  } catch (const std::exception&) {
    // fewer helpers, or none: this thread does the rest
  }
  shared->take();
  std::unique_lock lock(shared->mu);
  shared->closed = true;
  shared->idle.wait(lock, [&] { return shared->busy == 0; });
  shared->job = nullptr;
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace

std::vector<SessionSummary> SessionStore::list() {
  std::vector<SessionKey> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, s] : sessions_) keys.push_back(k);
  }
  const size_t loaded = keys.size();  // in key order, as the map holds them
  // The folder is read, and its transcripts stat()ed, through one descriptor.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_.c_str()));
  if (dir) {
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
      auto key = SessionKey::parse(name.substr(0, name.size() - 6));
      if (!key || std::binary_search(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(loaded), *key)) continue;
      keys.push_back(std::move(*key));
    }
  }
  // Of the sessions found on disk only (keys[loaded + j]): one loaded since the keys were
  // taken is listed from itself; the others from their outlines (row count and newest
  // row) rather than loaded, as a list of many long transcripts would otherwise read
  // every row of each.
  const size_t on_disk = keys.size() - loaded;
  std::vector<std::shared_ptr<Session>> found(on_disk);
  {
    std::lock_guard lock(mu_);
    if (!sessions_.empty())
      for (size_t j = 0; j < on_disk; ++j)
        if (auto it = sessions_.find(keys[loaded + j]); it != sessions_.end()) found[j] = it->second;
  }
  bool changed = false;
  std::vector<FileStamp> stamps(on_disk);
  std::vector<std::optional<SessionSummary>> from_outline(on_disk);
  {
    std::lock_guard lock(outlines_mu_);
    if (!outlines_read_) {
      outlines_ = read_outlines(outlines_path());
      outlines_read_ = true;
    }
    if (dir) {
      // Each file against its outline; the outlines are only read meanwhile.
      const int fd = ::dirfd(dir.get());
      const auto look = [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end; ++j) {
          if (found[j]) continue;
          const auto& key = keys[loaded + j];
          stamps[j] = stamp_at(fd, key);
          if (auto it = outlines_.find(key);
              it != outlines_.end() && matches(it->second, stamps[j]) && !it->second.cut_short)
            from_outline[j] = SessionSummary{key, it->second.rows, false, it->second.updated_at};
        }
      };
      const unsigned helpers = on_disk >= kSharedFrom ? helpers_wanted() : 0;
      if (helpers > 0)
        run_shared(on_disk, helpers, look);
      else
        look(0, on_disk);
    }
    // Outlines that do not match their files are brought up to date, one at a time.
    for (size_t j = 0; j < on_disk; ++j)
      if (!found[j] && !from_outline[j])
        from_outline[j] = outlined(*this, outlines_, keys[loaded + j], stamps[j], changed);
  }
  dir.reset();
  // A session loaded while the files were looked at (a run just started) is listed from
  // itself, as it may be running.
  {
    std::lock_guard lock(mu_);
    if (!sessions_.empty())
      for (size_t j = 0; j < on_disk; ++j)
        if (!found[j])
          if (auto it = sessions_.find(keys[loaded + j]); it != sessions_.end()) found[j] = it->second;
  }
  std::vector<SessionSummary> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    std::shared_ptr<Session> session;
    if (i >= loaded) {
      const size_t j = i - loaded;
      session = std::move(found[j]);
      if (!session && from_outline[j]) {
        out.push_back(std::move(*from_outline[j]));
        continue;
      }
    }
    if (!session) {
      auto s = get_or_create(key);
      if (!s) continue;
      session = std::move(*s);
    }
    out.push_back(SessionSummary{key, session->transcript().len(), session->running(), session->transcript().updated_at()});
  }
  if (changed) {
    const std::set<SessionKey> listed(keys.begin(), keys.end());
    std::lock_guard lock(outlines_mu_);
    std::erase_if(outlines_, [&](const auto& e) { return !listed.contains(e.first); });
    if (auto written = korvelith_core::atomic_file::write(outlines_path(), outlines_text(outlines_),
                                                           korvelith_core::atomic_file::Mode::Private);
        !written)
      korvelith_core::log::line("assistant", "session list: keeping the outlines: " + written.error().message);
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    const bool am = a.key.is_main(), bm = b.key.is_main();
    if (am != bm) return am;
    if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
    if (a.updated_at && b.updated_at) return *a.updated_at > *b.updated_at;
    return false;
  });
  return out;
}

std::expected<void, util::IoError> SessionStore::remove(const SessionKey& key) {
  return remove_with(key, [](const fs::path& p) -> std::expected<void, util::IoError> {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec) return std::unexpected(util::IoError{ec, "remove " + p.string() + ": " + ec.message()});
    return {};
  });
}

std::expected<void, util::IoError> SessionStore::remove_with(const SessionKey& key, const Remover& remover) {
  const auto path = path_of(key);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto r = remover(path);
    if (!r && !r.error().not_found()) return std::unexpected(r.error());
  }
  std::lock_guard lock(mu_);
  sessions_.erase(key);
  return {};
}

std::vector<SessionKey> SessionStore::running() {
  std::vector<SessionKey> out;
  std::lock_guard lock(mu_);
  for (const auto& [k, s] : sessions_)
    if (s->running()) out.push_back(k);
  return out;
}

}  // namespace korvelith_agent::session
