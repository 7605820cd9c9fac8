/*
 * Holds the helpers shared by the tests: scoped changes that are undone on destruction (temporary
 * folder, environment variable, umask, redirected standard error), file and port helpers, and
 * queries about processes through /proc. The scoped types change state of the whole process, apart
 * from the folder, so they affect other threads too and must be destroyed in the reverse order of
 * their creation. Failures are reported in different ways: some helpers throw, others return -1,
 * false or an empty result.
 */
#include "korvelith_build_paths.h"
#include <algorithm>
#include "korvelith_testing/testing.hpp"

#include "korvelith_core/sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <thread>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace korvelith_testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvelith-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the name in place. Resolving links gives the path in the form the system
  // itself reports, so that comparing paths works.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only folders on purpose; open them up so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them and would alter something
    // outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// An empty value removes the variable for the scope. The old value is copied before the change,
// since setenv may invalidate the pointer from getenv; if there was none, the destructor unsets
// the variable again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

std::filesystem::path write_file(const std::filesystem::path& path, const std::string& contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // A failed open is caught here as well, because the output then fails too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

// A file that is missing or cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order; sorting lets tests compare the result directly.
  std::sort(names.begin(), names.end());
  return names;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, and the caller is to see why connect failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int free_port() {
  // The same probe the app uses for its helper servers.
  auto port = korvelith_core::sidecar::bind_ephemeral_port();
  if (!port) throw std::runtime_error("no free port: " + port.error());
  return *port;
}

std::vector<int> processes_naming(std::string_view needle, std::optional<int> parent) {
  std::vector<int> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // In /proc, only the entries made up of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline_file(it->path() / "cmdline"), stat_file(it->path() / "stat");
    std::string cmdline, stat;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(cmdline_file), std::istreambuf_iterator<char>());
      stat.assign(std::istreambuf_iterator<char>(stat_file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while being read (the read fails with ESRCH)
    }
    // The arguments in cmdline are separated by null bytes, so a needle containing a space matches
    // only within one argument.
    if (cmdline.find(needle) == std::string::npos) continue;
    // The state follows the command name, which ends at the last ')'.
    auto close = stat.rfind(')');
    // For a stat of 42 (a) b) S 7, the last parenthesis is the one before S, and two characters
    // further on is the state. Zombies are left out: they have ended and only wait to be reaped.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    int ppid = -1;
    // Skips the state and reads the next number, the parent's id: 7 in S 7.
    if (parent && (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != *parent)) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer comm never matches. A
// process that does not exist gives 0.
int threads_named(int pid, std::string_view comm) {
  int n = 0;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    // A thread that ended while being looked at has no name to read.
    if (std::getline(in, name) && name == comm) ++n;
  }
  return n;
}

// Descendants whose own parent has ended are handed to this process from now on, so it can reap
// them. The static makes the call happen once per process.
void reap_orphans_here() {
  static const bool reaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)reaper;
}

bool process_group_gone(int pgid) {
  reap_orphans_here();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Reaps the members of the group that are children of this process. Without this, a zombie
    // would still count as a member and the check below would go on finding the group.
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only asks whether the group exists. Errors other than ESRCH,
    // such as a missing permission, do not prove that it is gone.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::filesystem::path source_dir() { return KORVELITH_SOURCE_DIR; }
std::filesystem::path binary_dir() { return KORVELITH_BINARY_DIR; }
std::filesystem::path sidecar_dir() { return KORVELITH_SIDECAR_DIR; }

// The descriptor itself is swapped, so output that bypasses stdio and output of child processes is
// caught too. Flushing first sends text written earlier to the old target.
StderrToFile::StderrToFile() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot redirect standard error");
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrToFile::~StderrToFile() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string StderrToFile::text() const { return read_file(dir_ / "stderr"); }

// The socket file appears when the server binds it, a moment before it listens; a client
// that connects in between is refused. Listening is what counts.
bool unix_socket_accepts(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must fit together with its closing null byte: with the 108 bytes Linux has here, 107
  // characters are the longest.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // This is a real connection, closed at once, so the server briefly sees a client that says
  // nothing.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace korvelith_testing
