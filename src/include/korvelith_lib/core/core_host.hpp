#pragma once

// The pages' host backed by the app's core: page calls go to the command dispatcher,
// page events and the core's events go through the core's event sink.
//
// Channel messages take a path of their own: they never pass through the core's events,
// they go to the one window whose page opened the channel, and only while that page is
// still the window's page. A page reset (a reload, the window closing) ends every channel
// and closes every plugin resource (HTTP transfers, file watches) and workspace watch the
// old page held; its shell commands still running are stopped, their process groups killed;
// the voice chat and the speech stream it started end, as its own stop would end them.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/core/events.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace korvelith_lib {

class CoreHost final : public page_ipc::Host {
 public:
  explicit CoreHost(Core& core) : core_(core), pages_(std::make_shared<Pages>()) {}

  void invoke(std::string window, std::string command, page_ipc::Json args,
              std::function<void(page_ipc::Reply)> done) override;
  void page_event(std::string window, std::string name, page_ipc::Json payload) override;
  std::function<void()> subscribe(std::function<void(const page_ipc::PageEvent&)> sink) override;
  void page_reset(std::string window) override;

  // The page now in each window (counted up on every reset) and the sinks of its channel
  // messages; shared with the channels, which may outlive the host.
  struct Pages {
    std::mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> current;
    Events channels;  // name: the channel id, target: the window
    std::uint64_t page_of(std::string_view window);
  };

 private:
  Core& core_;
  std::shared_ptr<Pages> pages_;
};

}  // namespace korvelith_lib
