#pragma once

// Strict reading of typed values out of a parsed TOML document: a value of the wrong
// type or outside its unsigned range is a fault that names the key and its place.

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelithd/config.hpp"

namespace korvelithd::detail {

using Fault = std::expected<void, std::string>;

// The reader's message of a syntax error with its line and column.
std::string parse_fault_text(const toml::parse_error& e);

// The table under `key`, or null when the key is absent; a fault when it is no table.
std::expected<const toml::table*, std::string> table_at(const toml::table& parent, std::string_view key,
                                                        const std::string& shown);

Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::uint32_t>& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::uint64_t>& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::uint64_t& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<bool>& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown, bool& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown, std::optional<std::string>& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown,
           std::optional<std::vector<std::string>>& out);
Fault read(const toml::table& t, std::string_view key, const std::string& shown,
           std::optional<config::FlashAttn>& out);

// Whether TOML lets `key` stand unquoted: A-Z a-z 0-9 _ - only, not empty.
bool is_bare_key(std::string_view key);

// `shown` joined with `key` for fault texts: "models.\"a/b\"".
std::string key_path(const std::string& shown, std::string_view key);

// The table's keys in the order the document wrote them (toml++ keeps tables sorted).
std::vector<std::string> keys_in_file_order(const toml::table& t);

}  // namespace korvelithd::detail
