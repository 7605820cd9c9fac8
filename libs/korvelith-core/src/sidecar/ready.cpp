// Waiting for a sidecar's port to accept connections.

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "korvelith_core/sidecar.hpp"

namespace korvelith_core::sidecar {

namespace asio = boost::asio;

// Polls the loopback port until a connection succeeds, the process is marked dead or the limit
// passes. The limit is tested only between attempts, so the last attempt and pause may run past
// it.
rt::Task<std::expected<void, std::string>> wait_for_ready(std::string name, uint16_t port,
                                                          std::shared_ptr<SidecarLife> life,
                                                          std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  const asio::ip::tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), port);
  const auto deadline = clock::now() + limit;
  auto backoff = std::chrono::milliseconds(50);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Tested before each attempt, so a child that died ends the wait with its own report instead
    // of a timeout.
    if (!life->is_alive()) co_return std::unexpected(life->death_report(name, "before becoming ready"));
    if (clock::now() > deadline)
      co_return std::unexpected(fmt::format("{} did not become ready within {}s", name,
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    asio::ip::tcp::socket socket(ex);
    // Whichever finishes first cancels the other: index 0 is the connect, index 1 the 200 ms
    // timer.
    auto attempt = co_await (socket.async_connect(address, asio::experimental::as_tuple(asio::use_awaitable)) ||
                             rt::sleep_for(std::chrono::milliseconds(200)));
    // A refused connection also yields index 0, so the error code inside must be clear too.
    if (attempt.index() == 0 && !std::get<0>(std::get<0>(attempt))) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return std::expected<void, std::string>{};
    }
    co_await rt::sleep_for(backoff);
    // Pauses run 50, 100, 200, 400 and then stay at 500 ms.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace korvelith_core::sidecar
