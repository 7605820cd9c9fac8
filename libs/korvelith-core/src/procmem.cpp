/*
 * Reads memory figures and process details from the text files under /proc. slurp fetches a whole
 * file, and kb_field and parse_u64 pick numbers out of it. SystemInfo keeps the system totals from
 * its last refresh_memory, but reads process data anew on each call. A process can end at any
 * moment, so failed reads of its files give an empty result instead of an error.
 */
#include "korvelith_core/procmem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

namespace korvelith_core::procmem {

namespace {

// open(2) rather than a stream: the descriptor must be close-on-exec like every other.
std::optional<std::string> slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Files under /proc generally report a size of 0, so the only way to get them whole is to read
  // until nothing more comes.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// from_chars does not skip blanks, hence the loop. Text after the digits is ignored, so "  123 kB"
// gives 123; a number too large for 64 bits gives nothing.
std::optional<uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// The value in kB of "Key:   123 kB" lines, in bytes.
std::optional<uint64_t> kb_field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The colon must follow the key directly, so "Pss" does not match a "Pss_Anon:" line. "Pss:
    // 12 kB" gives 12288.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      if (auto v = parse_u64(line.substr(key.size() + 1))) return *v * 1024;
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string proc(uint32_t pid, std::string_view file) { return "/proc/" + std::to_string(pid) + "/" + std::string(file); }

}  // namespace

std::expected<SystemInfo, std::string> SystemInfo::create() {
  SystemInfo info;
  if (::access("/proc/self/stat", R_OK) != 0) return std::unexpected("/proc is not readable");
  info.refresh_memory();
  return info;
}

void SystemInfo::refresh_memory() {
  auto text = slurp("/proc/meminfo");
  // If the file cannot be read, the earlier totals stay; a missing field is stored as 0.
  if (!text) return;
  total_ = kb_field(*text, "MemTotal").value_or(0);
  available_ = kb_field(*text, "MemAvailable").value_or(0);
}

std::optional<ProcessInfo> SystemInfo::process(uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  auto stat = slurp(proc(pid, "stat"));
  auto statm = slurp(proc(pid, "statm"));
  if (!stat || !statm) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  // "pid (comm) state ppid ...": the name may itself hold blanks and parentheses.
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // Taken from the first opening to the last closing parenthesis: "7 (a (b)) S 1" gives the name
  // "a (b)" and parent 1.
  p.name = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  rest >> state >> p.parent;
  std::istringstream m(*statm);
  uint64_t size = 0, resident = 0;
  m >> size >> resident;
  // statm counts in pages: 500 resident pages of 4096 bytes are 2048000 bytes.
  p.resident_bytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

std::vector<ProcessInfo> SystemInfo::processes() const {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = parse_u64(e->d_name);
    // parse_u64 would accept "12ab" as 12, so the whole name must be digits.
    if (!pid || std::string_view(e->d_name).find_first_not_of("0123456789") != std::string_view::npos) continue;
    // A process that ended since it was listed is left out.
    if (auto p = process(static_cast<uint32_t>(*pid))) out.push_back(std::move(*p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// Pss divides each shared page among the processes that map it, so sums over several processes do
// not count it twice. Without a SwapPss field the swapped part counts as 0.
std::optional<uint64_t> footprint_bytes(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = slurp(proc(pid, "smaps_rollup"));
  if (!text) return std::nullopt;
  auto pss = kb_field(*text, "Pss");
  if (!pss) return std::nullopt;
  return *pss + kb_field(*text, "SwapPss").value_or(0);
}

// The result is never below the fallback: with 300 as fallback, a footprint of 250 gives 300 and
// one of 400 gives 400.
uint64_t resident_bytes(uint32_t pid, uint64_t fallback) {
  auto fp = footprint_bytes(pid);
  return fp ? std::max(*fp, fallback) : fallback;
}

std::optional<uint64_t> total_system_bytes() {
  auto reader = SystemInfo::create();
  if (!reader) return std::nullopt;
  reader->refresh_memory();
  // Zero stands for a total that could not be read, so it is reported as unknown.
  if (reader->total_memory() == 0) return std::nullopt;
  return reader->total_memory();
}

ResidentSampler::ResidentSampler() {
  // If /proc is not readable, reader_ stays empty and sample returns nothing.
  if (auto r = SystemInfo::create()) reader_ = std::move(*r);
}

std::optional<uint64_t> ResidentSampler::sample(uint32_t pid) const {
  if (!reader_) return std::nullopt;
  auto p = reader_->process(pid);
  if (!p) return std::nullopt;
  return resident_bytes(pid, p->resident_bytes);
}

}  // namespace korvelith_core::procmem
