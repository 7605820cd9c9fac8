#pragma once

// Slots counted per peer address, so that one client cannot take all that a listener
// offers. An IPv4 peer seen through an IPv6 socket counts as its IPv4 address.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace korvelithd::server {

class PeerShare {
 public:
  explicit PeerShare(std::size_t per_peer) : per_peer_(per_peer) {}

  // One slot of `peer`, given back when the last copy of the hold goes; empty when the
  // peer holds its whole share already.
  // With `over`, the slot is given past the share: for a connection admitted in place of
  // one of the peer's that is being closed and has not given its slot back yet.
  std::shared_ptr<void> take(boost::asio::ip::address peer, bool over = false) {
    peer = normal(peer);
    {
      std::lock_guard lock(counts_->mutex);
      auto [it, fresh] = counts_->by_peer.try_emplace(peer, 0);
      if (it->second >= per_peer_ && !over) {
        if (fresh) counts_->by_peer.erase(it);
        return nullptr;
      }
      ++it->second;
    }
    return std::make_shared<Slot>(counts_, peer);
  }

  static boost::asio::ip::address normal(boost::asio::ip::address peer) {
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
    return peer;
  }

 private:
  struct Counts {
    std::mutex mutex;
    std::map<boost::asio::ip::address, std::size_t> by_peer;
  };
  struct Slot {
    std::shared_ptr<Counts> counts;
    boost::asio::ip::address peer;
    Slot(std::shared_ptr<Counts> c, boost::asio::ip::address p) : counts(std::move(c)), peer(p) {}
    ~Slot() {
      std::lock_guard lock(counts->mutex);
      auto it = counts->by_peer.find(peer);
      if (it != counts->by_peer.end() && --it->second == 0) counts->by_peer.erase(it);
    }
  };
  std::size_t per_peer_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace korvelithd::server
