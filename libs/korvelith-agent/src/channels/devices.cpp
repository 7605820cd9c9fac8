/*
 * Keeps the registered push devices in memory and mirrors them to a JSON file. The file is read
 * once, when the registry is opened; after that, each change builds a new list, writes it out and
 * then replaces the one in memory. The mutex is held across all of those steps, so changes are
 * saved one at a time and in order. The save step takes no lock itself and relies on its callers
 * holding it.
 */
#include "korvelith_agent/channels/devices.hpp"

#include <korvelith_core/atomic_file.hpp>
#include <korvelith_core/fsguard.hpp>
#include <korvelith_core/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace korvelith_agent::channels::devices {

namespace {

namespace decode = korvelith_core::decode;
namespace json = korvelith_core::json;

// A registry file beyond this is not read: a few hundred bytes per device.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char can
// hold.
bool id_byte(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, counts
// as one.
std::size_t scalars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Returns the reason for refusal; nullopt means the registration is acceptable.
std::optional<std::string> Registration::validate() const {
  if (device_id.empty() || device_id.size() > 128 ||
      !std::all_of(device_id.begin(), device_id.end(), [](char c) { return id_byte(static_cast<unsigned char>(c)); }))
    return "malformed device_id";
  if (apns_token.size() < 32 || apns_token.size() > 400 ||
      !std::all_of(apns_token.begin(), apns_token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return "apns_token must be the device token in hex";
  // The name is limited in characters and the platform in bytes.
  if (scalars(name) > 100 || platform.size() > 20) return "name or platform too long";
  return std::nullopt;
}

// The registry file is made of these objects and open decodes them back into Device, so the keys
// and the decoder must change together.
json::OrderedJson to_json(const Device& d) {
  json::OrderedJson prefs = {{"approvals", d.prefs.approvals}, {"notices", d.prefs.notices}, {"replies", d.prefs.replies}};
  return json::OrderedJson{{"device_id", d.device_id},
                           {"name", d.name},
                           {"platform", d.platform},
                           {"apns_token", d.apns_token},
                           {"environment", decode::token(d.environment)},
                           {"prefs", std::move(prefs)},
                           {"registered_at", d.registered_at},
                           {"updated_at", d.updated_at}};
}

DeviceRegistry::DeviceRegistry(std::filesystem::path path, std::vector<Device> devices)
    : path_(std::move(path)), devices_(std::move(devices)) {}

std::shared_ptr<DeviceRegistry> DeviceRegistry::open(std::filesystem::path path) {
  namespace fsguard = korvelith_core::fsguard;
  std::vector<Device> devices;
  // A path that can't be opened, such as one that doesn't exist yet, leaves the list empty without
  // a log line.
  if (auto file = fsguard::open_regular(path)) {
    auto read = fsguard::read_bounded(std::move(*file), kMaxFileBytes);
    if (read) {
      std::optional<std::string> fault;
      // Tested before parsing, since cut-off JSON would otherwise be reported as a syntax error
      // instead of by its size.
      if (read->truncated) {
        fault = fmt::format("more than {} bytes", kMaxFileBytes);
      } else if (auto parsed = decode::from_bytes<std::vector<Device>>(read->bytes)) {
        devices = std::move(*parsed);
      } else {
        fault = parsed.error().text();
      }
      if (fault)
        korvelith_core::log::line("assistant",
                                  fmt::format("{} unreadable ({}); starting with no devices", path.string(), *fault));
    }
  }
  return std::make_shared<DeviceRegistry>(std::move(path), std::move(devices));
}

std::vector<Device> DeviceRegistry::list() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it after the lock is gone.
  return devices_;
}

std::expected<Device, std::string> DeviceRegistry::register_device(const Registration& r, std::string_view now) {
  if (auto refused = r.validate()) return std::unexpected(std::move(*refused));
  const std::string token = lower(r.apns_token);
  std::lock_guard lock(mutex_);
  // A device that registers again keeps its first registered_at; only updated_at moves to `now`.
  std::string registered_at(now);
  for (const auto& d : devices_)
    if (d.device_id == r.device_id) {
      registered_at = d.registered_at;
      break;
    }
  // Changed on a copy and swapped in only once saved: a device answered with an error is
  // not registered after all.
  std::vector<Device> next;
  // The filter drops the old entry of this device and also any other device holding the same
  // token, so one token never stays with two entries. If B registers with the token A had, A
  // disappears from the list.
  next.reserve(devices_.size() + 1);
  for (const auto& d : devices_)
    if (d.device_id != r.device_id && d.apns_token != token) next.push_back(d);
  Device device{r.device_id, r.name, r.platform, token, r.environment, r.prefs, std::move(registered_at), std::string(now)};
  next.push_back(device);
  if (auto saved = save(next); !saved) return std::unexpected(std::move(saved.error()));
  devices_ = std::move(next);
  return device;
}

std::expected<bool, std::string> DeviceRegistry::remove(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  std::vector<Device> next;
  for (const auto& d : devices_)
    if (d.device_id != device_id) next.push_back(d);
  // An equal size means that no entry matched, so the file isn't rewritten and the caller gets
  // false.
  if (next.size() == devices_.size()) return false;
  if (auto saved = save(next); !saved) return std::unexpected(std::move(saved.error()));
  devices_ = std::move(next);
  return true;
}

// Compares exactly, against tokens that register_device stored in lower case. There is no result
// to return, so a failed save is logged and the entry stays in memory as well.
void DeviceRegistry::remove_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  std::vector<Device> next;
  for (const auto& d : devices_)
    if (d.apns_token != token) next.push_back(d);
  if (next.size() == devices_.size()) return;
  if (auto saved = save(next); !saved) {
    korvelith_core::log::line("assistant", "pruning device token: " + saved.error());
    return;
  }
  devices_ = std::move(next);
}

std::expected<void, std::string> DeviceRegistry::save(const std::vector<Device>& devices) const {
  namespace atomic_file = korvelith_core::atomic_file;
  const auto folder = path_.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", folder.string(), ec.message()));
  }
  std::string bytes;
  // An exception while the JSON is built or dumped becomes an error result before the file is
  // touched.
  try {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& d : devices) list.push_back(to_json(d));
    bytes = json::dump_pretty(list);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  atomic_file::WriteOptions options;
  options.mode = atomic_file::Mode::PrivateNew;
  // "devices.json" gives "devices.json.tmp". The name is the same for each save, so two saves at
  // once would share one temporary file; the callers' lock prevents that within a registry.
  options.temp_name = path_.filename().string() + ".tmp";
  if (auto written = atomic_file::write(path_, bytes, options); !written) {
    const auto& e = written.error();
    // A nonzero error code is turned into the system's text for it; with zero, the error's own
    // message is used.
    std::string reason = e.error ? std::generic_category().message(e.error) : e.message;
    return std::unexpected(fmt::format("write {}: {}", path_.string(), reason));
  }
  return {};
}

}  // namespace korvelith_agent::channels::devices
