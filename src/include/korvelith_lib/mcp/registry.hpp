#pragma once

// The tool servers the owner has approved: each exact configuration (program, arguments,
// environment) that a native dialog showed and the owner allowed, kept in
// `authorized-mcp-servers.json` in the private folder. Nothing runs unless it is here.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_agent/mcp.hpp"

namespace korvelith_lib::mcp {

using korvelith_agent::mcp::McpServerConfig;

inline constexpr std::string_view kRegistryFileName = "authorized-mcp-servers.json";
// The most the details of one configuration may take in the dialog, in bytes.
inline constexpr std::size_t kMaxApprovalDetails = 8192;

class McpRegistry {
 public:
  explicit McpRegistry(std::vector<McpServerConfig> approved = {}) : approved_(std::move(approved)) {}
  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;

  // A copy of the first entry with that id.
  std::optional<McpServerConfig> get(std::string_view id) const;
  // Every entry, in approval order.
  std::vector<McpServerConfig> list() const;
  // Replaces the entry of the same id in place, or appends. The changed list is saved
  // first and kept only once it is on disk, so an approval is never shown as made when
  // it would be gone at the next launch; a failed save is returned and changes nothing.
  std::expected<void, std::string> upsert(McpServerConfig config);
  // Removes every entry of that id and saves, even when there was none. The removal
  // holds in memory whatever the save does; a failed save is returned, since the
  // approval would come back at the next launch.
  std::expected<void, std::string> remove(std::string_view id);

 private:
  // With save_mutex_ held across the whole write, so saves never overlap and the last
  // file written holds every change made before it.
  static std::expected<void, std::string> save(const std::vector<McpServerConfig>& list);

  // Held by every change from its copy of the list to its swap, across the write; the
  // list's own lock only for a copy or a swap, so a reader (the main thread's listing)
  // never waits for a disk.
  std::mutex save_mutex_;
  mutable std::mutex mutex_;
  std::vector<McpServerConfig> approved_;
};

// The registry file in the private folder, or the private folder's error text.
std::expected<std::filesystem::path, std::string> registry_file();

// The registry read from its file: empty when the file is missing, or (with one logged
// line) unreadable, too large or invalid, or when the private folder cannot be found.
std::shared_ptr<McpRegistry> new_registry();

// The text of the approval dialog for `config`, or why it cannot be shown for approval:
// the id must be a short slug, the command present, the name short, no value may hide
// characters that change what the owner reads, and the whole must fit the dialog.
std::expected<std::string, std::string> approval_text(const McpServerConfig& config);

}  // namespace korvelith_lib::mcp
