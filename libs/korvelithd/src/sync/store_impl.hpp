#pragma once

// The inside of store::Store, shared by the store's operations (and their tests).

#include "korvelithd/sync/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace korvelithd::sync::store {

struct Store::Impl {
  explicit Impl(const std::string& path)
      : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX) {}
  SQLite::Database db;
  std::string epoch;
};

}  // namespace korvelithd::sync::store
