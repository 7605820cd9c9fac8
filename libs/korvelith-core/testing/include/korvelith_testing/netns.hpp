#pragma once

// A network namespace of the test's own (`ip netns`), so that servers on fixed ports and
// interface addresses never meet those of a parallel test or of the machine. Links are
// veth pairs (the kernel here has no dummy links); files written with write_etc replace
// the namesake under /etc for whatever runs inside (`ip netns exec` binds them there).

#include <functional>
#include <string>
#include <vector>

#include "korvelith_testing/command.hpp"

namespace korvelith_testing {

class NetNs {
 public:
  // A fresh namespace with its loopback up; see ok().
  NetNs();
  // Deletes the namespace (ending what still runs inside is the test's business) and its files.
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // False when namespaces cannot be made here (not root, no `ip`); error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // A veth pair inside the namespace, both ends up, `link` holding `cidr` ("10.2.0.1/24").
  bool add_link(const std::string& link, const std::string& cidr);
  bool add_address(const std::string& link, const std::string& cidr);
  // A TUN device (as a tailnet's daemon makes one), up, holding `cidr`. Nothing reads it:
  // packets routed into it go nowhere, as with a tunnel whose far end is down.
  bool add_tunnel(const std::string& name, const std::string& cidr);
  // A veth pair from this namespace (`link`, holding `cidr`) to `other` (`peer`, holding
  // `peer_cidr`), both ends up: a neighbour on a network of its own.
  bool link_to(NetNs& other, const std::string& link, const std::string& cidr, const std::string& peer,
               const std::string& peer_cidr);
  // Runs `fn` on a thread of its own that entered the namespace; sockets made there stay
  // in it. False when the namespace could not be entered (fn then does not run).
  bool inside(const std::function<void()>& fn) const;
  // /etc/<file> as seen inside, rewritten in place so that a running process sees the change.
  void write_etc(const std::string& file, const std::string& text);

  // The words that run a program inside: {"ip", "netns", "exec", name}.
  std::vector<std::string> prefix() const;
  // `program args...` inside, as run_program runs it.
  CommandRun run(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const std::string& input = "") const;

 private:
  CommandRun ip(const std::vector<std::string>& args) const;
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace korvelith_testing
