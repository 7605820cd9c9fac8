/*
 * Keeps the list of approved MCP servers in memory and in a file, and writes the text the user
 * sees before approving one. Readers take mutex_ briefly and get copies. Writers hold save_mutex_
 * for the whole change, so saves cannot overtake each other, and take mutex_ inside it, never the
 * other way round. The approval text is also the gate for a config: whatever could not be shown
 * faithfully is refused there.
 */
#include "korvelith_lib/mcp/registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "korvelith_core/log.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/access/access.hpp"

namespace korvelith_lib::mcp {

namespace fs = std::filesystem;
namespace utf8 = korvelith_core::utf8;

// Returns a copy, since a reference into the list would outlive the lock.
std::optional<McpServerConfig> McpRegistry::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(approved_, id, &McpServerConfig::id);
  if (it == approved_.end()) return std::nullopt;
  return *it;
}

std::vector<McpServerConfig> McpRegistry::list() const {
  std::lock_guard lock(mutex_);
  return approved_;
}

// Replaces the entry of the same id in place, or appends a new one. The changed list is saved
// before it is published, so a failed save leaves memory as it was. mutex_ is free during the disk
// write and readers do not wait for it.
std::expected<void, std::string> McpRegistry::upsert(McpServerConfig config) {
  std::lock_guard saving(save_mutex_);
  auto next = list();
  if (auto it = std::ranges::find(next, config.id, &McpServerConfig::id); it != next.end())
    *it = std::move(config);
  else
    next.push_back(std::move(config));
  if (auto saved = save(next); !saved) return saved;
  std::lock_guard lock(mutex_);
  approved_ = std::move(next);
  return {};
}

// Goes the other way round from upsert: the entry leaves memory first, so get no longer finds it
// even if the save then fails. An unknown id removes nothing, but the list is still written.
std::expected<void, std::string> McpRegistry::remove(std::string_view id) {
  std::lock_guard saving(save_mutex_);
  std::vector<McpServerConfig> next;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(approved_, [&](const McpServerConfig& c) { return c.id == id; });
    next = approved_;
  }
  return save(next);
}

std::expected<void, std::string> McpRegistry::save(const std::vector<McpServerConfig>& list) {
  auto path = registry_file();
  // A missing path is turned into the same kind of error as a failed write, so both are logged and
  // worded alike.
  auto saved = path ? korvelith_lib::access::persist_registry(*path, list)
                    : std::expected<void, std::string>(std::unexpected(path.error()));
  if (saved) return {};
  std::string text = "persist approved MCP servers: " + saved.error();
  korvelith_core::log::line("mcp", text);
  return std::unexpected(std::move(text));
}

std::expected<fs::path, std::string> registry_file() {
  auto root = korvelith_lib::access::native_root();
  if (!root) return std::unexpected(root.error().message());
  return *root / kRegistryFileName;
}

std::shared_ptr<McpRegistry> new_registry() {
  auto path = registry_file();
  // Without a place for the file the app still starts, with no server approved.
  if (!path) return std::make_shared<McpRegistry>();
  return std::make_shared<McpRegistry>(korvelith_lib::access::load_registry<McpServerConfig>(*path));
}

namespace {

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts 1 to 32 characters with hyphens only inside: "my-server" passes, "-a", "a-" and "My" do
// not.
bool slug(std::string_view id) {
  if (id.empty() || id.size() > 32 || !slug_char(id.front()) || !slug_char(id.back())) return false;
  return std::ranges::all_of(id, [](char c) { return slug_char(c) || c == '-'; });
}

// Counts code points, not bytes: for "né", three bytes long, i goes 0, 1, 3 and the result is 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += utf8::decode_at(text, i).second;
  return n;
}

// Characters that are invisible or turn the text's direction, so that what the dialog
// shows need not be what runs.
bool hidden(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

bool has_hidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = utf8::decode_at(text, i);
    if (hidden(c)) return true;
    i += len;
  }
  return false;
}

// A JSON string literal: only the quotation mark, the reverse solidus and control
// characters escaped; everything else as it is.
std::string json_literal(std::string_view text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each value from the config is quoted, so a line break inside an argument shows as \n and cannot
// pass for a line of its own. Only the id is printed bare, which relies on the slug check having
// come first.
std::string details(const McpServerConfig& c) {
  std::string out = "Command: " + json_literal(c.command) + "\n";
  if (c.args.empty()) {
    out += "Arguments: none\n";
  } else {
    out += "Arguments:\n";
    for (const auto& a : c.args) out += "  " + json_literal(a) + "\n";
  }
  if (c.env.empty()) {
    out += "Environment: none\n";
  } else {
    // std::map keeps its names in byte order.
    out += "Environment:\n";
    for (const auto& [k, v] : c.env) out += "  " + json_literal(k) + "=" + json_literal(v) + "\n";
  }
  out += "\nServer: " + json_literal(c.name) + " (" + c.id + ")";
  return out;
}

}  // namespace

std::expected<std::string, std::string> approval_text(const McpServerConfig& c) {
  if (!slug(c.id)) return std::unexpected("server id must be a short slug (a-z, 0-9, '-', at most 32 characters)");
  if (utf8::trim_space(c.command).empty()) return std::unexpected("server command is required");
  if (scalar_count(c.name) > 64) return std::unexpected("server name must be at most 64 characters");
  bool hides = has_hidden(c.name) || has_hidden(c.command) || std::ranges::any_of(c.args, has_hidden) ||
               std::ranges::any_of(c.env, [](const auto& kv) { return has_hidden(kv.first) || has_hidden(kv.second); });
  if (hides) return std::unexpected("server config contains invisible or direction-changing characters");
  std::string text = details(c);
  // Measures the details in bytes, without the fixed sentences around them. Too long a config is
  // refused and not cut, as the user would otherwise approve something unseen.
  if (text.size() > kMaxApprovalDetails) return std::unexpected("server config too large for native approval");
  return "Allow this program to run on your computer whenever this MCP server is enabled? It has your account's "
         "full access.\n\n" +
         text + "\n\nOnly approve configurations you trust.";
}

}  // namespace korvelith_lib::mcp
