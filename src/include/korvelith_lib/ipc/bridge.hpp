#pragma once

// The loopback bridge: the app's pages and the same IPC host served over
// http://127.0.0.1:<port>, so that a browser driven by tests reaches the real core. Off
// unless the command line asks for it.
//
//   GET  /<page path>  the embedded pages, as the app scheme serves them
//   POST /__ipc        one page message (see page_ipc.hpp) plus "window"; the reply envelope
//   POST /__page       {"window"}: a page of that window starts; the page before it is gone
//   GET  /__events     the events for one window (?window=<label>) as server-sent events;
//                      channel messages as the type "korvelith.channel", data {"id","message"}
//
// Bound to 127.0.0.1 only. Every request must name the bridge's own address in Host (no
// other name can be rebound to it); the IPC routes also need the bridge's random
// token as a bearer token and, from a browser, the bridge's own Origin.

#include "korvelith_core/secret.hpp"
#include "korvelith_lib/ipc/page_ipc.hpp"
#include "korvelith_lib/shell/pages.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvelith_lib::bridge {

class LoopbackBridge {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) on the app's runtime.
  static std::expected<std::unique_ptr<LoopbackBridge>, std::string> start(page_ipc::Host& host,
                                                                           const pages::AssetTable& assets,
                                                                           std::string policy, std::uint16_t port = 0);
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  std::uint16_t port() const;
  const korvelith_core::SecretString& token() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The address of a page route that hands the page the token (in the fragment, which
  // browsers never send to the server).
  std::string page_url(std::string_view route = "") const;

  // Closes the listener and every open event stream. Idempotent.
  void stop();

  struct State;

 private:
  explicit LoopbackBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvelith_lib::bridge
