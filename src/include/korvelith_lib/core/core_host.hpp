#pragma once

// The pages' host backed by the app's core: page calls go to the command dispatcher,
// page events and the core's events go through the core's event sink.

#include "korvelith_lib/core/core.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"

namespace korvelith_lib {

class CoreHost final : public page_ipc::Host {
 public:
  explicit CoreHost(Core& core) : core_(core) {}

  void invoke(std::string window, std::string command, page_ipc::Json args,
              std::function<void(page_ipc::Reply)> done) override;
  void page_event(std::string window, std::string name, page_ipc::Json payload) override;
  std::function<void()> subscribe(std::function<void(const page_ipc::PageEvent&)> sink) override;
  void page_reset(std::string window) override;

 private:
  Core& core_;
};

}  // namespace korvelith_lib
