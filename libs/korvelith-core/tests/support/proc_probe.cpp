#include "support/proc_probe.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvelith_test {

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // A process that ends mid-read makes the read fail with ESRCH, which libstdc++ throws.
    return std::nullopt;
  }
  auto close = text.rfind(')');
  if (!in.good() && text.empty()) return std::nullopt;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  // Fields from 3 on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 39) return std::nullopt;
  ProcStat s;
  s.state = f[0][0];
  s.pgrp = std::stoi(f[2]);
  s.start_time = std::stoull(f[19]);
  s.policy = std::stoi(f[38]);
  return s;
}

bool is_dead(pid_t pid) {
  auto s = proc_stat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

std::vector<int> open_fds(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::stoi(e.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvelith_test
