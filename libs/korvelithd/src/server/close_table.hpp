#pragma once

// Ways to close connections, each under the id it was added with, oldest first, and
// with the peer address it serves when that is known.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "server/peer_share.hpp"

namespace korvelithd::server {

class CloseTable {
 public:
  std::uint64_t add(std::function<void()> close, std::optional<boost::asio::ip::address> peer = std::nullopt) {
    if (peer) peer = PeerShare::normal(*peer);
    std::lock_guard lock(mutex_);
    table_.emplace(++next_, Entry{std::move(close), peer});
    return next_;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    table_.erase(id);
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : table_) entry.close();
  }
  // Takes the oldest out (of `peer`'s, when given) and closes it; false when there is none.
  bool close_oldest(std::optional<boost::asio::ip::address> peer = std::nullopt) {
    if (peer) peer = PeerShare::normal(*peer);
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      auto it = table_.begin();
      while (peer && it != table_.end() && it->second.peer != peer) ++it;
      if (it == table_.end()) return false;
      close = std::move(it->second.close);
      table_.erase(it);
    }
    close();
    return true;
  }

 private:
  struct Entry {
    std::function<void()> close;
    std::optional<boost::asio::ip::address> peer;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> table_;
  std::uint64_t next_ = 0;
};

}  // namespace korvelithd::server
