/*
 * Creates a named network namespace with the ip command and deletes it again in the destructor.
 * Links, addresses and tunnels are added by further ip calls that name the namespace, while
 * programs run in it through ip netns exec and functions through a thread that enters it. The
 * constructor does not throw when ip reports failure: ok_ and error_ tell the result, and the
 * other methods only make sense once ok_ is true.
 */
#include "korvelith_testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

namespace korvelith_testing {

namespace fs = std::filesystem;

namespace {
std::atomic<int> made{0};
fs::path etc_dir(const std::string& name) { return fs::path("/etc/netns") / name; }
}  // namespace

CommandRun NetNs::ip(const std::vector<std::string>& args) const { return run_program("ip", args); }

// The process id and a counter keep names apart, both between test processes and within one:
// process 4321 makes kvt-4321-0, then kvt-4321-1.
NetNs::NetNs() : name_("kvt-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1))) {
  if (::geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  auto added = ip({"netns", "add", name_});
  if (added.status != 0) {
    error_ = "ip netns add: " + added.err;
    return;
  }
  auto up = ip({"-n", name_, "link", "set", "lo", "up"});
  ok_ = up.status == 0;
  if (!ok_) error_ = "lo up: " + up.err;
}

NetNs::~NetNs() {
  (void)ip({"netns", "del", name_});
  std::error_code ec;
  fs::remove_all(etc_dir(name_), ec);
}

bool NetNs::add_link(const std::string& link, const std::string& cidr) {
  // Linux allows 15 characters in an interface name; the prefix and at most 13 more make 14. The
  // link eth0 gets the peer peth0.
  const std::string peer = "p" + link.substr(0, 13);
  // The chain stops at the first command that fails. What was made before that stays until the
  // namespace is deleted.
  return ip({"-n", name_, "link", "add", link, "type", "veth", "peer", "name", peer}).status == 0 &&
         ip({"-n", name_, "link", "set", peer, "up"}).status == 0 &&
         ip({"-n", name_, "link", "set", link, "up"}).status == 0 && add_address(link, cidr);
}

bool NetNs::add_address(const std::string& link, const std::string& cidr) {
  return ip({"-n", name_, "addr", "add", cidr, "dev", link}).status == 0;
}

bool NetNs::add_tunnel(const std::string& name, const std::string& cidr) {
  return ip({"-n", name_, "tuntap", "add", "dev", name, "mode", "tun"}).status == 0 &&
         ip({"-n", name_, "link", "set", name, "up"}).status == 0 && add_address(name, cidr);
}

bool NetNs::link_to(NetNs& other, const std::string& link, const std::string& cidr, const std::string& peer,
                    const std::string& peer_cidr) {
  // The peer end is created directly in the other namespace, so its later commands must name that
  // namespace and not this one.
  return ip({"-n", name_, "link", "add", link, "type", "veth", "peer", "name", peer, "netns", other.name()}).status == 0 &&
         ip({"-n", name_, "link", "set", link, "up"}).status == 0 &&
         ip({"-n", other.name(), "link", "set", peer, "up"}).status == 0 && add_address(link, cidr) &&
         other.add_address(peer, peer_cidr);
}

bool NetNs::inside(const std::function<void()>& fn) const {
  bool entered = false;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it was. The join makes fn finish before this returns, but fn runs on
  // another thread, and an exception leaving it would end the process.
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  worker.join();
  return entered;
}

void NetNs::write_etc(const std::string& file, const std::string& text) {
  // ip netns exec binds the files of this folder over those of the same name in /etc.
  fs::create_directories(etc_dir(name_));
  // In place: the file is bound by its inode into what already runs.
  std::ofstream out(etc_dir(name_) / file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> NetNs::prefix() const { return {"ip", "netns", "exec", name_}; }

CommandRun NetNs::run(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input) const {
  std::vector<std::string> words = {"netns", "exec", name_, program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("ip", words, env, input);
}

}  // namespace korvelith_testing
