#pragma once

// Opening an account of a mirror from its folder: the files are read without the lock of
// the map of open accounts (every other account's lookup goes on meanwhile), and one
// opener per id at a time, so an account is still opened only once. A forget of the id
// while its files are read wins: the account read is dropped, not put back in the map.

#include <korvelith_core/runtime.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvelith_agent {

class OpenOnce {
 public:
  // The value `map` holds for the id, else the one `open` reads, which is put there; null
  // when the id was forgotten (`forget`) while it was being opened. `held` is given the
  // value found or opened under `map_mutex`; `open` runs under the id's own opener lock
  // only. Blocking: call it on the blocking pool.
  template <class Map, class Held, class Open>
  typename Map::mapped_type get(std::mutex& map_mutex, Map& map, std::string_view id, Held held, Open open) {
    auto find = [&]() -> typename Map::mapped_type {
      auto it = map.find(id);
      if (it == map.end()) return nullptr;
      held(it->second);
      return it->second;
    };
    std::shared_ptr<Opener> opener;
    {
      std::lock_guard lock(map_mutex);
      if (auto found = find()) return found;
      auto& slot = openers_[std::string(id)];
      if (!slot) slot = std::make_shared<Opener>();
      opener = slot;
    }
    std::lock_guard opening(opener->mutex);
    {
      std::lock_guard lock(map_mutex);
      if (opener->forgotten) return nullptr;
      if (auto found = find()) return found;
    }
    typename Map::mapped_type opened = open();
    std::lock_guard lock(map_mutex);
    if (opener->forgotten) return nullptr;
    map.emplace(std::string(id), opened);
    // A later caller finds the value in the map; one waiting here finds it after the lock.
    if (auto it = openers_.find(id); it != openers_.end() && it->second == opener) openers_.erase(it);
    return opened;
  }

  // Takes the id's value out of `map` (null when none was there), in the same hold of
  // `map_mutex` that makes an open under way, and every caller waiting for it, get null.
  template <class Map>
  typename Map::mapped_type forget(std::mutex& map_mutex, Map& map, std::string_view id) {
    std::lock_guard lock(map_mutex);
    if (auto it = openers_.find(id); it != openers_.end()) {
      it->second->forgotten = true;
      openers_.erase(it);
    }
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    auto value = std::move(it->second);
    map.erase(it);
    return value;
  }

 private:
  struct Opener {
    std::mutex mutex;
    bool forgotten = false;  // under the map's mutex
  };
  std::map<std::string, std::shared_ptr<Opener>, std::less<>> openers_;  // under the map's mutex
};

// `mirror->account(id, email)` on the blocking pool; the mirror is kept alive meanwhile.
template <class Mirror>
auto open_on_pool(std::shared_ptr<Mirror> mirror, std::string id, std::string email)
    -> korvelith_core::rt::Task<decltype(mirror->account(id, email))> {
  auto job = korvelith_core::rt::off_runtime_expected(
      [mirror = std::move(mirror), id = std::move(id), email = std::move(email)] { return mirror->account(id, email); });
  co_return co_await std::move(job);
}

}  // namespace korvelith_agent
