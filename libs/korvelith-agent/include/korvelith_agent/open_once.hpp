#pragma once

// Opening an account of a mirror from its folder: the files are read without the lock of
// the map of open accounts (every other account's lookup goes on meanwhile), and one
// opener per id at a time, so an account is still opened only once.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvelith_agent {

class OpenOnce {
 public:
  // `find` looks the id up in the map, `keep` puts the opened value there; both run under
  // `map_mutex`. `open` reads the files, under the id's own opener lock only. Blocking:
  // call it on the blocking pool.
  template <class T, class Find, class Open, class Keep>
  std::shared_ptr<T> get(std::mutex& map_mutex, std::string_view id, Find find, Open open, Keep keep) {
    std::shared_ptr<std::mutex> opener;
    {
      std::lock_guard lock(map_mutex);
      if (std::shared_ptr<T> held = find()) return held;
      auto& slot = openers_[std::string(id)];
      if (!slot) slot = std::make_shared<std::mutex>();
      opener = slot;
    }
    std::lock_guard opening(*opener);
    {
      std::lock_guard lock(map_mutex);
      if (std::shared_ptr<T> held = find()) return held;
    }
    std::shared_ptr<T> opened = open();
    std::lock_guard lock(map_mutex);
    keep(opened);
    // A later caller finds the value in the map; one waiting here finds it after the lock.
    if (auto it = openers_.find(id); it != openers_.end() && it->second == opener) openers_.erase(it);
    return opened;
  }

 private:
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> openers_;  // under the map's mutex
};

}  // namespace korvelith_agent
