// The page's sign-in commands: `gmail_connect` runs one sign-in to its end, and
// `gmail_cancel_connect` ends the one that is pending.

#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/google/gmail.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::gmail {

void install_gmail_commands(ipc::Dispatcher& d, AppState&) {
  d.handle("gmail_connect", [](ipc::Call& call) -> korvelith_core::rt::Task<std::expected<GmailConnectResult, Error>> {
    auto task = gmail_connect(ConnectOptions::for_app(call.events()));
    co_return co_await std::move(task);
  });
  d.handle("gmail_cancel_connect", [](ipc::Call&) { gmail_cancel_connect(); });
}

}  // namespace korvelith_lib::gmail
