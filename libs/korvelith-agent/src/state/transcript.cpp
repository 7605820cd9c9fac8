/*
 * Keeps one conversation as a file with one JSON row per line, plus a copy of its rows in memory.
 * Opening reads the file line by line, drops what does not parse and takes the next seq from the
 * highest one seen; append then writes a row to the file first and adds it to memory only when
 * that succeeded. Outlines summarise a file without keeping its rows, and can be carried forward
 * from their old end when the file has only grown. A run left open by its rows is closed by
 * answering its pending tool calls and then writing a run-end note. The methods that read or
 * change the rows take the object's lock, so a caller must not hold it when it goes on to append.
 */
#include "korvelith_agent/state/transcript.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <algorithm>
#include <random>
#include <thread>

#include "korvelith_agent/clock.hpp"
#include "korvelith_agent/memory/index.hpp"

namespace korvelith_agent::transcript {

namespace {

// Indexed by the numeric value of RowKind: to_string reads the entry at that index and
// parse_row_kind casts the index back, so "note" stands for value 2. A new kind must take the same
// position here as in the enum, and the names are stored in files, so changing one makes older
// rows unreadable.
constexpr std::string_view kKinds[] = {"message", "compaction", "note", "directive"};

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }
std::string bad_type(const char* key, const char* want) {
  return std::string("invalid type for `") + key + "`: expected " + want;
}

// An optional member: absent and null read as absent.
const Json* optional_member(const Json& obj, const char* key) {
  // The pointer returned points into `obj`, so it must not outlive it.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes integers from zero up, whether the parser holds them as signed or unsigned: 5 is read,
// while -1, 3.0 and "5" give nothing. The sign is tested before the conversion, which would turn
// -1 into a huge number.
std::optional<uint64_t> as_u64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return std::nullopt;
  return v.get<uint64_t>();
}

// The seq of a line that no longer parses, when its start survived: rows are written
// with "seq" first.
std::optional<uint64_t> leading_seq(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Must stay byte for byte what to_json and dump put at the start of a row, without spaces. From
  // a torn line such as {"seq":12,"id":"a the 12 is still recovered.
  constexpr std::string_view prefix = "{\"seq\":";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  uint64_t v = 0;
  size_t n = 0;
  // Nineteen digits fit in 64 bits whatever they are, so `v` cannot overflow.
  while (n < line.size() && line[n] >= '0' && line[n] <= '9' && n < 19) {
    v = v * 10 + static_cast<uint64_t>(line[n] - '0');
    ++n;
  }
  // A line torn right after the colon has no digits and must not count as seq 0.
  if (n == 0) return std::nullopt;
  return v;
}

}  // namespace

std::string_view to_string(RowKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// A kind that is null or not a string is an error here, unlike the optional members, where null
// reads as absent.
std::expected<RowKind, std::string> parse_row_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected(bad_type("kind", "a string"));
  const auto& s = value.get_ref<const std::string&>();
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (s == kKinds[i]) return static_cast<RowKind>(i);
  return std::unexpected("unknown variant `" + s + "`, expected one of `message`, `compaction`, `note`, `directive`");
}

// "seq" has to be the first member, as leading_seq finds it only there. Optional fields without a
// value are left out rather than written as null, and from_json reads an absent member back as
// unset.
OrderedJson TranscriptRow::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["seq"] = seq;
  j["id"] = id;
  j["role"] = std::string(oai::to_string(role));
  j["content"] = content;
  j["created_at"] = created_at;
  if (tool_calls) j["tool_calls"] = oai::tool_calls_to_json(tool_calls);
  if (tool_call_id) j["tool_call_id"] = *tool_call_id;
  if (is_error) j["is_error"] = *is_error;
  if (thinking) j["thinking"] = *thinking;
  if (input_tokens) j["input_tokens"] = *input_tokens;
  if (output_tokens) j["output_tokens"] = *output_tokens;
  if (run_id) j["run_id"] = *run_id;
  if (origin) j["origin"] = origin->to_json();
  j["kind"] = std::string(to_string(kind));
  if (through_seq) j["through_seq"] = *through_seq;
  if (tool_name) j["tool_name"] = *tool_name;
  if (tool_result) j["tool_result"] = *tool_result;
  return j;
}

std::string TranscriptRow::to_line() const { return korvelith_core::json::dump(to_json()); }

// Stops at the first member that is missing or of the wrong type and returns its message, so a row
// is read whole or not at all. Unknown members are ignored.
std::expected<TranscriptRow, std::string> TranscriptRow::from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: expected a row object");
  TranscriptRow r;
  auto seq = j.find("seq");
  if (seq == j.end()) return std::unexpected(missing("seq"));
  auto s = as_u64(*seq);
  if (!s) return std::unexpected(bad_type("seq", "u64"));
  r.seq = *s;
  // These three are required, so null or a non-string is refused; an empty string is accepted.
  for (auto [key, slot] : {std::pair{"id", &r.id}, std::pair{"content", &r.content},
                           std::pair{"created_at", &r.created_at}}) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(missing(key));
    if (!it->is_string()) return std::unexpected(bad_type(key, "a string"));
    *slot = it->get<std::string>();
  }
  auto role = j.find("role");
  if (role == j.end()) return std::unexpected(missing("role"));
  auto parsed_role = oai::parse_role(*role);
  if (!parsed_role) return std::unexpected(parsed_role.error());
  r.role = *parsed_role;

  if (const Json* v = optional_member(j, "tool_calls")) {
    auto calls = oai::tool_calls_from_json(*v);
    if (!calls) return std::unexpected(calls.error());
    r.tool_calls = std::move(*calls);
  }
  for (auto [key, slot] : {std::pair{"tool_call_id", &r.tool_call_id}, std::pair{"thinking", &r.thinking},
                           std::pair{"run_id", &r.run_id}, std::pair{"tool_name", &r.tool_name},
                           std::pair{"tool_result", &r.tool_result}}) {
    if (const Json* v = optional_member(j, key)) {
      if (!v->is_string()) return std::unexpected(bad_type(key, "a string"));
      *slot = v->get<std::string>();
    }
  }
  if (const Json* v = optional_member(j, "is_error")) {
    if (!v->is_boolean()) return std::unexpected(bad_type("is_error", "a boolean"));
    r.is_error = v->get<bool>();
  }
  for (auto [key, slot] : {std::pair{"input_tokens", &r.input_tokens}, std::pair{"output_tokens", &r.output_tokens}}) {
    if (const Json* v = optional_member(j, key)) {
      auto n = as_u64(*v);
      // The range is checked before the cast: 4294967296 is refused here, where the cast alone
      // would store 0.
      if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::unexpected(bad_type(key, "u32"));
      *slot = static_cast<uint32_t>(*n);
    }
  }
  if (const Json* v = optional_member(j, "through_seq")) {
    auto n = as_u64(*v);
    if (!n) return std::unexpected(bad_type("through_seq", "u64"));
    r.through_seq = *n;
  }
  if (const Json* v = optional_member(j, "origin")) {
    auto o = run::Origin::from_json(*v);
    if (!o) return std::unexpected(o.error());
    r.origin = std::move(*o);
  }
  // A row without "kind" keeps the default of TranscriptRow. This uses find rather than
  // optional_member, so an explicit null goes to parse_row_kind and fails.
  if (auto k = j.find("kind"); k != j.end()) {
    auto kind = parse_row_kind(*k);
    if (!kind) return std::unexpected(kind.error());
    r.kind = *kind;
  }
  return r;
}

std::expected<TranscriptRow, std::string> TranscriptRow::parse(std::string_view line) {
  auto j = korvelith_core::json::parse_strict(line);
  if (!j) return std::unexpected(j.error().message);
  return from_json(*j);
}

// Turns a stored row into what the model is sent. The kind is looked at before the role: notes and
// directives go out as user messages marked "[note] ", whatever role they were stored with, and a
// tool result they carry follows on a new line.
oai::ChatMessage TranscriptRow::to_chat_message() const {
  if (kind == RowKind::Note || kind == RowKind::Directive) {
    std::string text = "[note] " + content;
    if (tool_result) {
      text += '\n';
      text += *tool_result;
    }
    return oai::ChatMessage::user(std::move(text));
  }
  switch (role) {
    case oai::Role::System:
      return oai::ChatMessage::system(content);
    case oai::Role::User:
      return oai::ChatMessage::user(content);
    case oai::Role::Assistant:
      return oai::ChatMessage::assistant(content, tool_calls.value_or(std::vector<oai::ToolCall>{}));
    case oai::Role::Tool:
      // A tool row without a call id is still sent, with an empty id.
      return oai::ChatMessage::tool(content, tool_call_id.value_or(""));
  }
  // The four cases above each return, so this is reached only by a role value outside them.
  return oai::ChatMessage::user(content);
}

// ---- builders ----

NewRow NewRow::user(std::string content, std::string run_id, run::Origin origin) {
  NewRow r;
  r.role = oai::Role::User;
  r.content = std::move(content);
  r.run_id = std::move(run_id);
  r.origin = std::move(origin);
  return r;
}

NewRow NewRow::assistant(std::string content, std::vector<oai::ToolCall> calls, std::string run_id) {
  NewRow r;
  r.role = oai::Role::Assistant;
  r.content = std::move(content);
  // An empty list must stay unset: cut_short_run takes an assistant row with tool_calls set as
  // waiting for results, so a final answer carrying an empty list would leave its run open.
  if (!calls.empty()) r.tool_calls = std::move(calls);
  r.run_id = std::move(run_id);
  return r;
}

NewRow NewRow::tool(std::string call_id, std::string content, bool is_error, std::string run_id) {
  NewRow r;
  r.role = oai::Role::Tool;
  r.content = std::move(content);
  r.tool_call_id = std::move(call_id);
  // Set only for failures, so the row of a successful call has no "is_error" member at all.
  if (is_error) r.is_error = true;
  r.run_id = std::move(run_id);
  return r;
}

NewRow NewRow::note(std::string content, std::string run_id) {
  NewRow r;
  r.role = oai::Role::User;
  r.kind = RowKind::Note;
  r.content = std::move(content);
  r.run_id = std::move(run_id);
  return r;
}

// `through_seq` is the last seq the summary stands for; tail_for_prompt sends the rows after it.
// Without it the summary covers the rows up to its own seq.
NewRow NewRow::compaction(std::string summary, std::optional<uint64_t> through_seq, std::string run_id) {
  NewRow r;
  r.role = oai::Role::System;
  r.kind = RowKind::Compaction;
  r.content = std::move(summary);
  r.through_seq = through_seq;
  r.run_id = std::move(run_id);
  return r;
}

// The tool name and result set this note apart from a run-end note: is_run_end_note refuses a row
// that has either, even if its content has the same words.
NewRow NewRow::approval_note(std::string content, std::string tool_name, std::string tool_result, bool is_error,
                             std::string run_id) {
  NewRow r;
  r.role = oai::Role::User;
  r.kind = RowKind::Note;
  r.content = std::move(content);
  r.tool_name = std::move(tool_name);
  r.tool_result = std::move(tool_result);
  if (is_error) r.is_error = true;
  r.run_id = std::move(run_id);
  return r;
}

// ---- Transcript ----

std::string new_row_id() {
  // Each thread has its own generator, seeded on its first call, so no lock is needed. The thread
  // id is mixed into the seed to set threads apart even if random_device gave them the same value.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())) << 1)};
  return fmt::format("{:x}-{:08x}", clock::unix_millis_now(), rng());
}

// The lock is not moved: the new object starts with its own, and `other` is read without locking.
// Moving is therefore only for a transcript no other thread uses yet, as when open returns one.
Transcript::Transcript(Transcript&& other) noexcept
    : path_(std::move(other.path_)),
      rows_(std::move(other.rows_)),
      next_seq_(other.next_seq_),
      tail_open_(other.tail_open_) {}

namespace {

// When `missing` is set, `text` is empty and `st` is all zero, so callers test it first. `text`
// can hold more bytes than `st` tells of when the file grew during the read.
struct FileText {
  std::string text;
  struct stat st {};
  bool missing = false;
};

// The file from byte `offset` on, and its stat taken before the read: a row appended
// during the read leaves the stamp behind the text, so a summary keyed by it is found
// stale later.
std::expected<FileText, util::IoError> read_from(const std::filesystem::path& path, uint64_t offset) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the stat below may overwrite errno.
    const int err = errno;
    // A path that cannot even be looked at holds no transcript yet.
    if (struct stat st {}; ::stat(path.c_str(), &st) != 0) {
      out.missing = true;
      return out;
    }
    // The file is there but cannot be opened, for example for lack of permission. Reporting it as
    // missing would present an existing conversation as empty and start its seqs again.
    return std::unexpected(util::IoError::from_errno(err, "open " + path.string()));
  }
  if (::fstat(fd, &out.st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(util::IoError::from_errno(err, "stat " + path.string()));
  }
  // The comparison also covers a file that is now shorter than `offset`, where the unsigned
  // subtraction would wrap round to a huge size.
  if (static_cast<uint64_t>(out.st.st_size) > offset) out.text.reserve(static_cast<size_t>(out.st.st_size - offset));
  char chunk[65536];
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    // Reads to the end of the file rather than to the stat's size, at explicit positions. A read
    // can return less than a full chunk, so only 0 means the end, and one interrupted by a signal
    // is repeated.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::IoError::from_errno(err, "read " + path.string()));
    }
    out.text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return out;
}

std::expected<FileText, util::IoError> read_whole(const std::filesystem::path& path) { return read_from(path, 0); }

// The end of a transcript an outline remembers, to show later that the file only grew.
constexpr size_t kOutlineTail = 64;

// Hashes the last 64 bytes of `end`, or the whole of it when it is shorter. Outlines store the
// result, so changing the length or the hash makes stored outlines fail the check and be read
// whole.
uint64_t tail_hash(std::string_view end) { return memory_index::hash_text(end.substr(end.size() - std::min(end.size(), kOutlineTail))); }

// The times are whole nanoseconds, so 5 s and 7 ns give 5000000007. The session list computes its
// file stamps by the same formula and compares them for equality; if the two differed, no outline
// would ever match its file.
void stamp_outline(Outline& out, const struct stat& st) {
  out.bytes = static_cast<uint64_t>(st.st_size);
  out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Calls `row` for each line that reads as a row, in file order; returns the next seq.
template <class F>
uint64_t walk_rows(std::string_view rest, F&& row) {
  // The highest seq is tracked, not the last, as lines in the file need not be in seq order.
  uint64_t max_seq = 0;
  while (!rest.empty()) {
    // A last line without a newline is read too: `nl` is then npos, which makes substr take the
    // rest, and the whole rest is removed so that the loop ends.
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    // A damaged line (torn write, bad bytes, a hand edit) costs only that line.
    auto parsed = util::utf8_valid_prefix(line) == line.size() ? TranscriptRow::parse(line)
                                                              : std::unexpected(std::string("invalid utf-8"));
    if (parsed) {
      max_seq = std::max(max_seq, parsed->seq);
      row(std::move(*parsed));
    } else if (auto s = leading_seq(line)) {
      // The row is lost but its seq stays used: with rows 1 and 2 and a damaged 3, the result is
      // 4, so no new row shares a seq with the damaged line.
      max_seq = std::max(max_seq, *s);
    }
  }
  // A text without any seq gives 1, the first seq of a new transcript.
  return max_seq + 1;
}

// The run whose end is still open, when the rows end in one: its last message row asks
// for more (a user turn or tool calls) and no run-end note of that run follows it.
// `rows` needs to hold only the last message row and the rows after it.
template <class Rows>
std::optional<std::string> cut_short_run(const Rows& rows) {
  // Notes, directives and summaries are written around a run, not as its end.
  auto it = std::find_if(rows.rbegin(), rows.rend(), [](const auto& r) { return r.kind == RowKind::Message; });
  // A message without a run id belongs to no run that could be closed.
  if (it == rows.rend() || !it->run_id) return std::nullopt;
  // An assistant row without tool calls is the final answer, so its run is complete and needs no
  // note.
  if (it->role == oai::Role::Assistant && !it->tool_calls) return std::nullopt;
  // base() of the reverse iterator is the row just after the message found, so only later rows are
  // searched.
  for (auto after = it.base(); after != rows.end(); ++after)
    if (after->run_id == it->run_id && is_run_end_note(*after)) return std::nullopt;
  return *it->run_id;
}

}  // namespace

// Unreadable lines are skipped without an error; only a failed read of an existing file fails the
// call. A missing file gives an empty transcript and is not created here.
std::expected<Transcript, util::IoError> Transcript::open(std::filesystem::path path) {
  Transcript t(std::move(path));
  auto read = read_whole(t.path_);
  if (!read) return std::unexpected(read.error());
  if (read->missing) return t;
  const std::string& text = read->text;
  // A file that does not end in a newline has an unfinished last line. Append then writes a
  // newline first, or the next row would be glued to that line and both would be unreadable.
  t.tail_open_ = !text.empty() && text.back() != '\n';
  t.next_seq_ = walk_rows(text, [&](TranscriptRow&& row) { t.rows_.push_back(std::move(row)); });
  return t;
}

// Parses every row but keeps only the last message and what follows it, which is all cut_short_run
// needs, so memory does not grow with the number of messages. A missing file gives an outline with
// no stamp.
std::expected<Outline, util::IoError> Transcript::outline(const std::filesystem::path& path) {
  auto read = read_whole(path);
  if (!read) return std::unexpected(read.error());
  Outline out;
  if (read->missing) return out;
  stamp_outline(out, read->st);
  std::vector<TranscriptRow> tail;  // the last message row and the rows after it
  walk_rows(read->text, [&](TranscriptRow&& row) {
    ++out.rows;
    if (row.kind == RowKind::Message) tail.clear();
    tail.push_back(std::move(row));
  });
  if (!tail.empty()) out.updated_at = tail.back().created_at;
  out.cut_short = cut_short_run(tail).has_value();
  // Only a read that saw exactly the stat's bytes, ending with a whole line, can be
  // continued from its end.
  if (read->text.size() == out.bytes && !read->text.empty() && read->text.back() == '\n')
    out.tail_hash = tail_hash(read->text);
  return out;
}

// Updates `old` by reading only what was added since. An empty result is not an error: the caller
// then reads the whole file. With old.bytes 1000 and a file of 1300, it reads from 936: 64 bytes
// to check against the old hash and 300 new ones, and 936 + 364 must equal the size.
std::optional<Outline> Transcript::outline_grown(const std::filesystem::path& path, const Outline& old) {
  // A tail hash of 0 means that the outline was not taken at the end of a whole line, or was
  // stored without one, so there is nothing to continue from.
  if (old.tail_hash == 0 || old.bytes == 0) return std::nullopt;
  // A file of 40 bytes has only 40 to compare, and is then read from its start.
  const uint64_t kept = std::min<uint64_t>(old.bytes, kOutlineTail);
  auto read = read_from(path, old.bytes - kept);
  if (!read || read->missing || static_cast<uint64_t>(read->st.st_ino) != old.inode) return std::nullopt;
  const std::string_view text = read->text;
  // The same file, its remembered end where it was, and more whole lines after it.
  if (static_cast<uint64_t>(read->st.st_size) <= old.bytes || old.bytes - kept + text.size() != uint64_t(read->st.st_size) ||
      tail_hash(text.substr(0, kept)) != old.tail_hash || text.back() != '\n')
    return std::nullopt;
  // The row count goes on from the old one; the time and the cut-short flag stay as they were
  // unless new rows change them.
  Outline out = old;
  stamp_outline(out, read->st);
  std::vector<TranscriptRow> tail;  // the last message row and the rows after it, if one came
  bool message = false;
  std::optional<std::string> newest;
  // The bytes already counted are skipped, so no old row is counted twice. `old` ended with a
  // newline, so this starts at the beginning of a line.
  walk_rows(text.substr(kept), [&](TranscriptRow&& row) {
    ++out.rows;
    newest = row.created_at;
    if (row.kind == RowKind::Message) {
      tail.clear();
      message = true;
    }
    // Rows before the first new message are counted but not kept, since they belong to a message
    // that was not read here.
    if (message) tail.push_back(std::move(row));
  });
  if (newest) out.updated_at = std::move(newest);
  if (message) {
    out.cut_short = cut_short_run(tail).has_value();
  } else if (old.cut_short) {
    // Notes alone may close the open run, which only the rows before them tell.
    return std::nullopt;
  }
  // `text` still begins with the old tail, so the hash covers a full 64 bytes even when fewer were
  // added, as far as the file has that many.
  out.tail_hash = tail_hash(text);
  return out;
}

// The lock is held from taking the seq to storing the row, so rows reach the file and memory in
// the same order and no two get the same seq.
std::expected<TranscriptRow, util::IoError> Transcript::append(NewRow n, bool sync) {
  std::lock_guard lock(mu_);
  TranscriptRow r;
  r.seq = next_seq_;
  r.id = new_row_id();
  r.role = n.role;
  r.content = std::move(n.content);
  // recover and close_run may pass an earlier time, so created_at need not be the moment of
  // writing.
  r.created_at = n.created_at ? std::move(*n.created_at) : clock::LocalTime::now().rfc3339_millis();
  r.tool_calls = std::move(n.tool_calls);
  r.tool_call_id = std::move(n.tool_call_id);
  r.is_error = n.is_error;
  r.thinking = std::move(n.thinking);
  r.input_tokens = n.input_tokens;
  r.output_tokens = n.output_tokens;
  r.run_id = std::move(n.run_id);
  r.origin = std::move(n.origin);
  r.kind = n.kind;
  r.through_seq = n.through_seq;
  r.tool_name = std::move(n.tool_name);
  r.tool_result = std::move(n.tool_result);

  // Conversations are private: their folder is owner-only, like the files in it.
  if (std::error_code ec; path_.has_parent_path() && !std::filesystem::is_directory(path_.parent_path(), ec))
    if (auto made = util::ensure_private_dir(path_.parent_path()); !made) return std::unexpected(made.error());
  std::string line;
  line.reserve(128);
  if (tail_open_) line += '\n';
  try {
    line += r.to_line();
  } catch (const std::exception& e) {
    // Nothing has been written yet and next_seq_ is unchanged, so the next append uses this seq.
    return std::unexpected(util::IoError::other(std::string("serialize row: ") + e.what()));
  }
  line += '\n';

  size_t written = 0;
  if (auto appended = util::append_line(path_, line, sync, &written); !appended) {
    // Part of the line may still be in the file (it could not be cut back): end it
    // before the next row. Its seq is never handed out again either way.
    if (written > 0) tail_open_ = true;
    next_seq_ = r.seq + 1;
    return std::unexpected(appended.error());
  }
  tail_open_ = false;
  next_seq_ = r.seq + 1;
  // Only after the write succeeded, so memory never holds a row that append failed to store.
  rows_.push_back(r);
  return r;
}

// Gives each unanswered tool call of the last assistant row an error result: with calls a and b
// and a result for a only, one row is written, for b. Calling it again then finds nothing to do.
// If an append fails, the rows already written stay, and a later call goes on with the rest.
std::expected<size_t, util::IoError> Transcript::recover(std::optional<std::string> created_at) {
  std::vector<std::pair<std::string, std::string>> unanswered;  // call id, tool name
  {
    // The block ends before the rows are written, because append takes the same lock.
    std::lock_guard lock(mu_);
    auto it = std::find_if(rows_.rbegin(), rows_.rend(), [](const auto& r) { return r.role == oai::Role::Assistant; });
    if (it == rows_.rend() || !it->tool_calls) return 0;
    std::vector<std::string> answered;
    for (auto after = it.base(); after != rows_.end(); ++after)
      if (after->role == oai::Role::Tool && after->tool_call_id) answered.push_back(*after->tool_call_id);
    for (const auto& call : *it->tool_calls)
      if (std::find(answered.begin(), answered.end(), call.id) == answered.end())
        unanswered.emplace_back(call.id, call.name);
  }
  size_t written = 0;
  for (auto& [id, name] : unanswered) {
    NewRow r;
    r.role = oai::Role::Tool;
    r.tool_call_id = id;
    r.is_error = true;
    r.content = "Error: " + name + " was interrupted before it produced a result";
    r.created_at = created_at;
    auto appended = append(std::move(r));
    if (!appended) return std::unexpected(appended.error());
    ++written;
  }
  return written;
}

// The content must equal one of the four notes exactly. close_run writes such a note with the
// run's id, and cut_short_run looks for it, so changing their wording would make runs closed with
// the old words look open again.
bool is_run_end_note(const TranscriptRow& row) {
  if (row.kind != RowKind::Note || row.tool_name || row.tool_result) return false;
  for (std::string_view note : {kInterruptedNote, kStoppedNote, kFailedNote, kNoAnswerNote})
    if (row.content == note) return true;
  return false;
}

std::expected<TranscriptRow, util::IoError> Transcript::close_run(const std::string& run_id, std::string_view note,
                                                                  std::optional<std::string> at) {
  // The calls first: a note between a call and its result would break the history.
  if (auto answered = recover(at); !answered) return std::unexpected(answered.error());
  auto row = NewRow::note(std::string(note), run_id);
  row.created_at = std::move(at);
  return append(std::move(row));
}

// Returns nothing when no run is open, so a second call after a successful one writes no second
// note. The run id and time are copied out under the lock, which is released before close_run
// appends.
std::expected<std::optional<TranscriptRow>, util::IoError> Transcript::mark_interrupted() {
  std::optional<std::string> run_id;
  std::string stopped_at;
  {
    std::lock_guard lock(mu_);
    run_id = cut_short_run(rows_);
    if (!run_id) return std::nullopt;
    // What is written now is dated when the run was last heard of: the session keeps its
    // place in lists.
    stopped_at = rows_.back().created_at;
  }
  auto note = close_run(*run_id, kInterruptedNote, std::move(stopped_at));
  if (!note) return std::unexpected(note.error());
  return std::optional<TranscriptRow>(std::move(*note));
}

std::expected<std::optional<TranscriptRow>, util::IoError> Transcript::end_run(std::string_view run_id,
                                                                              std::string_view note) {
  {
    std::lock_guard lock(mu_);
    // An empty result never equals `run_id`, so this covers both no open run and a different one.
    // A run that already has its final answer or its note gets no second ending.
    if (cut_short_run(rows_) != run_id) return std::nullopt;
  }
  auto row = close_run(std::string(run_id), note, std::nullopt);
  if (!row) return std::unexpected(row.error());
  return std::optional<TranscriptRow>(std::move(*row));
}

std::optional<TranscriptRow> Transcript::last() const {
  std::lock_guard lock(mu_);
  if (rows_.empty()) return std::nullopt;
  return rows_.back();
}

// Strictly greater: the row with `seq` itself is not returned. All rows are looked at because they
// are held in file order, which is not checked against seq.
std::vector<TranscriptRow> Transcript::rows_after(uint64_t seq) const {
  std::lock_guard lock(mu_);
  std::vector<TranscriptRow> out;
  for (const auto& r : rows_)
    if (r.seq > seq) out.push_back(r);
  return out;
}

// Returns the newest summary and the rows it does not cover, or no summary and every row. For a
// summary at seq 9 with through_seq 6, rows 7 and 8 are returned along with those after 9.
// Summaries themselves are left out of the rows, as the newest one is returned on its own.
std::pair<std::optional<std::string>, std::vector<TranscriptRow>> Transcript::tail_for_prompt() const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rows_.rbegin(), rows_.rend(), [](const auto& r) { return r.kind == RowKind::Compaction; });
  if (it == rows_.rend()) return {std::nullopt, rows_};
  const uint64_t cut = it->through_seq.value_or(it->seq);
  std::vector<TranscriptRow> out;
  for (const auto& r : rows_)
    if (r.seq > cut && r.kind != RowKind::Compaction) out.push_back(r);
  return {it->content, std::move(out)};
}

// Counts the rows that could be read, which damaged lines make smaller than the last seq. Outline
// counts the same way, so a session shows the same number whether or not it is loaded.
size_t Transcript::len() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

// The time of the last row in file order, not the latest time of any row; outline uses the same
// row.
std::optional<std::string> Transcript::updated_at() const {
  std::lock_guard lock(mu_);
  if (rows_.empty()) return std::nullopt;
  return rows_.back().created_at;
}

}  // namespace korvelith_agent::transcript
