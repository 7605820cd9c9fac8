/*
 * Keeps the assistant's memory as Markdown files under one directory: MEMORY.md, USER.md and
 * persona.md at the top, and a dated note per day in memory/. Names given to get() and put() pass
 * through memory_file_path(), which yields a fixed relative path or an error. Added facts and
 * notes are flattened by one_line(), so one entry is one line, and retract() can then remove
 * entries line by line. The methods that write share write_mutex_; the reading methods take no
 * lock.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "korvelith_agent/memory.hpp"
#include "korvelith_agent/tools/workspace.hpp"
#include "korvelith_core/decode.hpp"
#include "korvelith_core/utf8.hpp"

namespace korvelith_agent::memory {

namespace fs = std::filesystem;
namespace af = korvelith_core::atomic_file;

// Has two uses: seed() writes it to persona.md, and read_persona() returns it when that file is
// missing, unreadable or blank.
const std::string_view kDefaultPersona =
    "# Persona\n\nYou are the owner's personal assistant, running on their own machine.\n\n"
    "- Be direct and brief. Lead with the answer.\n"
    "- Say what you did and what you found; never invent what you didn't check.\n"
    "- Use your tools to look before you answer questions about files, mail or the web.\n"
    "- Remember what matters: when the owner states a preference, a fact about\n"
    "  themselves, or a decision, save it with `remember`.\n"
    "- When something needs the owner's go-ahead, ask once, plainly.\n";

const std::string_view kSeedMemory = "# Memory\n\nDurable facts and decisions, one per line.\n";
const std::string_view kSeedUser = "# Owner\n\nWhat the assistant knows about the owner.\n";

namespace {

constexpr std::string_view kTopFiles[] = {"MEMORY.md", "USER.md", "persona.md"};

bool blank(std::string_view s) { return korvelith_core::utf8::trim_space(s).empty(); }

std::expected<void, util::IoError> private_dir(const fs::path& dir) {
  auto made = af::ensure_dir(dir, af::Mode::Private);
  if (!made) return std::unexpected(util::IoError::from_write(made.error()));
  return {};
}

// Creates the file only when nothing (not even a dangling link) has its name.
std::expected<void, util::IoError> write_new(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return {};
  return atomic_write(path, text);
}

// The whole file as UTF-8 text, or the operating system's error.
std::expected<std::string, util::IoError> read_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(util::IoError::from_errno(errno, ""));
  struct stat st {};
  // Opening a directory with O_RDONLY succeeds, so that case becomes EISDIR here. `st` starts
  // zeroed, so after a failed fstat() S_ISDIR is false and errno is reported.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(util::IoError::from_errno(err, ""));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::IoError::from_errno(err, ""));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may straddle two reads.
  if (!korvelith_core::utf8::valid(out)) return std::unexpected(util::IoError::other("stream did not contain valid UTF-8"));
  return out;
}

// Reads `s` as an unsigned decimal number of `min` to `max` characters; "07" is 7, and a sign or
// space gives none. The callers allow at most four digits, so `v` cannot overflow.
std::optional<unsigned> digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// A "%Y-%m-%d" date that exists; the year has up to four digits, month and day one or two.
std::optional<std::chrono::year_month_day> parse_date(std::string_view s) {
  const size_t a = s.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = s.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = digits(s.substr(0, a), 1, 4);
  auto m = digits(s.substr(a + 1, b - a - 1), 1, 2);
  // Only the first two dashes split the text: in "2024-1-2-3" the day part is "2-3", which
  // digits() refuses.
  auto d = digits(s.substr(b + 1), 1, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                   std::chrono::day(*d)};
  // Well-formed digits are not yet a date: 2024-2-30 gets this far and is dropped here.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Zero padding gives names like 2024-03-05, so sorting them as text sorts them by date;
// memory_file_names() relies on this.
std::string date_text(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Names of the entries of `dir` that are valid UTF-8; none when it cannot be read.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A failed step sets `ec` and ends the loop, keeping the names found so far. The order is
  // unspecified, so callers sort.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (korvelith_core::utf8::valid(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// Collapses each run of Unicode white space, line breaks included, into one space and drops it at
// both ends: "  a\n\t b " becomes "a b". A gap is written only once a later character turns up,
// which is why trailing white space vanishes.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = korvelith_core::utf8::decode_at(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// For notes the result is rebuilt from the parsed date and not copied from the input:
// "memory/2024-3-5" gives "memory/2024-03-05.md", while "memory/../x" is refused. get() and put()
// join the result to dir_, so they depend on this.
std::expected<std::string, std::string> memory_file_path(std::string_view name) {
  for (auto top : kTopFiles)
    if (name == top) return std::string(name);
  if (name.starts_with("memory/")) {
    std::string_view rest = name.substr(7);
    if (rest.size() > 2 && rest.ends_with(".md")) rest.remove_suffix(3);
    if (auto date = parse_date(rest)) return "memory/" + date_text(*date) + ".md";
  }
  return std::unexpected(fmt::format("{} is not a memory file (MEMORY.md, USER.md, persona.md or memory/YYYY-MM-DD.md)",
                                     korvelith_core::decode::quote(name)));
}

// The views point into `text`, which must outlive them. A final newline does not start another
// line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The class must declare dir_ ahead of both indexes: they are built from it, and members are
// initialised in declaration order.
MemoryStore::MemoryStore(fs::path dir)
    : dir_(std::move(dir)), text_index_(dir_ / "memory"), media_index_(dir_ / "memory" / ".media") {}

MemoryStore::~MemoryStore() = default;

std::string MemoryStore::read_persona() const {
  auto text = util::read_utf8_file(dir_ / "persona.md");
  if (!text || blank(*text)) return std::string(kDefaultPersona);
  return *text;
}

std::string MemoryStore::read_user() const { return read_or_empty("USER.md"); }

std::string MemoryStore::read_core() const { return read_or_empty("MEMORY.md"); }

// A missing or unreadable file looks the same as an empty one here; get() reports the difference.
std::string MemoryStore::read_or_empty(std::string_view name) const {
  return util::read_utf8_file(dir_ / name).value_or("");
}

fs::path MemoryStore::daily_path(std::chrono::year_month_day date) const {
  return dir_ / "memory" / (date_text(date) + ".md");
}

std::optional<std::string> MemoryStore::read_daily(std::chrono::year_month_day date) const {
  return util::read_utf8_file(daily_path(date));
}

std::expected<void, util::IoError> MemoryStore::seed() const {
  if (auto made = private_dir(dir_ / "memory"); !made) return made;
  std::lock_guard lock(write_mutex_);
  if (auto r = write_new(dir_ / "persona.md", kDefaultPersona); !r) return r;
  if (auto r = write_new(dir_ / "MEMORY.md", kSeedMemory); !r) return r;
  return write_new(dir_ / "USER.md", kSeedUser);
}

std::expected<void, util::IoError> MemoryStore::append_fact(std::string_view file, std::string_view fact) const {
  const std::string line = "- " + one_line(fact) + "\n";
  std::lock_guard lock(write_mutex_);
  return util::append_line(dir_ / file, line);
}

std::expected<void, util::IoError> MemoryStore::append_core(std::string_view fact) const {
  return append_fact("MEMORY.md", fact);
}

std::expected<void, util::IoError> MemoryStore::append_user(std::string_view fact) const {
  return append_fact("USER.md", fact);
}

std::expected<void, util::IoError> MemoryStore::append_daily(std::chrono::year_month_day date, std::string_view stamp,
                                                             std::string_view text) const {
  const fs::path path = daily_path(date);
  if (auto made = private_dir(path.parent_path()); !made) return made;
  std::lock_guard lock(write_mutex_);
  std::string buffer;
  std::error_code ec;
  // The first entry of a day brings the heading along, and both go out in one append_line() call.
  if (!fs::exists(fs::symlink_status(path, ec))) buffer = "# " + date_text(date) + "\n\n";
  buffer += fmt::format("- {} {}\n", stamp, one_line(text));
  return util::append_line(path, buffer);
}

std::vector<std::string> MemoryStore::memory_file_names() const {
  std::vector<std::string> notes;
  for (auto& name : entry_names(dir_ / "memory"))
    if (name.size() >= 3 && name.ends_with(".md") && !name.starts_with('.')) notes.push_back(std::move(name));
  // Descending order puts the newest dated note first. The two top files are listed ahead of the
  // notes whether or not they exist; persona.md is not listed.
  std::sort(notes.begin(), notes.end(), std::greater<>());
  std::vector<std::string> out{"MEMORY.md", "USER.md"};
  for (auto& n : notes) out.push_back("memory/" + n);
  return out;
}

std::vector<std::string> MemoryStore::session_file_names() const {
  if (!index_sessions()) return {};
  std::vector<std::string> names;
  for (auto& name : entry_names(dir_ / "sessions"))
    if (name == "main.jsonl" || (name.size() >= 10 && name.starts_with("app-") && name.ends_with(".jsonl")))
      names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = "sessions/" + n;
  return names;
}

// Reads the files in the order of memory_file_names(), limited to `wanted` unless it is null.
// after_read_ is called, if set, only for stamped reads.
std::vector<MemoryStore::ReadFile> MemoryStore::read_memory_files(bool stamped,
                                                                  const std::vector<std::string>* wanted) const {
  std::vector<ReadFile> out;
  for (auto& name : memory_file_names()) {
    if (wanted && std::find(wanted->begin(), wanted->end(), name) == wanted->end()) continue;
    // Stamped before the read: a line appended in between leaves the stamp behind the
    // text, so the next look finds the file changed instead of taking the line as seen.
    std::optional<memory_index::Stamp> stamp;
    if (stamped) stamp = memory_index::file_stamp(dir_ / name);
    std::string text = read_or_empty(name);
    if (stamped && after_read_) after_read_(name);
    // An empty or missing top file is dropped, while a dated note stays in the result even with
    // empty text.
    if (text.empty() && !name.starts_with("memory/")) continue;
    out.push_back(ReadFile{std::move(name), std::move(text), stamp});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> MemoryStore::memory_files() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& file : read_memory_files(false)) out.emplace_back(std::move(file.name), std::move(file.text));
  return out;
}

std::expected<std::string, std::string> MemoryStore::get(std::string_view name, std::optional<uint32_t> from,
                                                         std::optional<uint32_t> to) const {
  auto rel = memory_file_path(name);
  if (!rel) return std::unexpected(rel.error());
  auto text = read_text(dir_ / *rel);
  if (!text) {
    // A day without a note is an ordinary case and reads as empty; a missing top file is reported
    // as an error.
    if (text.error().not_found() && rel->starts_with("memory/")) return std::string();
    return std::unexpected(fmt::format("{}: {}", name, text.error().message));
  }
  if (!from && !to) return std::move(*text);
  const uint32_t first = std::max<uint32_t>(from.value_or(1), 1);
  std::string out;
  uint64_t number = 0;
  bool any = false;
  for (auto line : split_lines(*text)) {
    ++number;
    if (number < first) continue;
    if (to && number > *to) break;
    // Testing `any` and not out.empty() gives an empty first line its separator too: "" and "x"
    // join to "\nx".
    if (any) out += '\n';
    out.append(line);
    any = true;
  }
  return out;
}

std::expected<void, std::string> MemoryStore::put(std::string_view name, std::string_view text) const {
  auto rel = memory_file_path(name);
  if (!rel) return std::unexpected(rel.error());
  const fs::path path = dir_ / *rel;
  if (auto made = private_dir(path.parent_path()); !made) return std::unexpected(made.error().message);
  std::lock_guard lock(write_mutex_);
  if (auto written = atomic_write(path, text); !written)
    return std::unexpected(fmt::format("{}: {}", name, written.error().message));
  return {};
}

std::expected<uint64_t, util::IoError> MemoryStore::retract(std::string_view text) const {
  const std::string needle = tools::workspace::lowercase(korvelith_core::utf8::trim_space(text));
  // An empty needle would match each entry in both files.
  if (needle.empty()) return 0;
  uint64_t removed = 0;
  // Read, filter and rewrite under the write lock: an append in between would be lost.
  std::lock_guard lock(write_mutex_);
  for (std::string_view file : {std::string_view("MEMORY.md"), std::string_view("USER.md")}) {
    const fs::path path = dir_ / file;
    auto body = read_text(path);
    if (!body) continue;
    std::string kept;
    uint64_t here = 0;
    for (auto line : split_lines(*body)) {
      // Headings and empty lines are kept whatever the needle is. Other lines go when their
      // lowercased text contains it anywhere, so "tea" also removes "- Steam deck".
      if (line.starts_with('#') || line.empty() ||
          tools::workspace::lowercase(line).find(needle) == std::string::npos) {
        kept.append(line);
        kept += '\n';
      } else {
        ++here;
      }
    }
    if (here == 0) continue;
    // Happens when each line of the file matched; the file is then left with a single newline.
    if (kept.empty()) kept = "\n";
    if (auto written = atomic_write(path, kept); !written) return std::unexpected(written.error());
    removed += here;
  }
  return removed;
}

// Returns at most kTailBytes bytes, the newest ones. If the limit were 10, 8 old and 6 new bytes
// would keep min(8, 10 - 6) = 4 old ones. The early return also keeps that subtraction from
// wrapping below zero.
std::string MemoryStore::tail_of(std::string_view previous, std::string_view fresh) {
  if (fresh.size() >= kTailBytes) return std::string(fresh.substr(fresh.size() - kTailBytes));
  const size_t keep = std::min(previous.size(), kTailBytes - fresh.size());
  std::string out(previous.substr(previous.size() - keep));
  out.append(fresh);
  return out;
}

}  // namespace korvelith_agent::memory
