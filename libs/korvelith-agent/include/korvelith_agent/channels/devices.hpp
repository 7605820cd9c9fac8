#pragma once

// The owner's devices that want push notifications: who they are, their push token and
// its environment, and which pushes each wants, kept in `devices.json` in the assistant's
// state folder.

#include <korvelith_core/decode.hpp>
#include <korvelith_core/json.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace korvelith_agent::channels::devices {

// The push service environment that issued a token.
enum class ApnsEnv { Sandbox, Production };

// Which pushes a device wants; each flag defaults on its own.
struct DevicePrefs {
  bool approvals = true;  // approval requests and their outcomes
  bool notices = true;    // organizer notices, job reports
  bool replies = false;   // the assistant's replies
  bool operator==(const DevicePrefs&) const = default;
};

struct Device {
  std::string device_id;   // chosen by the device; identifies the record
  std::string name;
  std::string platform;
  std::string apns_token;  // hexadecimal, lower case
  ApnsEnv environment = ApnsEnv::Sandbox;
  DevicePrefs prefs;
  std::string registered_at;  // RFC 3339, the first registration of this id
  std::string updated_at;     // RFC 3339, the latest one
  bool operator==(const Device&) const = default;
};

// The platform of a registration that names none.
inline constexpr std::string_view ios = "ios";

// What a device sends to register.
struct Registration {
  std::string device_id;
  std::string name;
  std::string platform{ios};
  std::string apns_token;
  ApnsEnv environment = ApnsEnv::Sandbox;
  DevicePrefs prefs;

  // The first rule broken: "malformed device_id", "apns_token must be the device token in
  // hex", "name or platform too long".
  std::optional<std::string> validate() const;
};

// The record in its declared key order, as `devices.json` holds it.
korvelith_core::json::OrderedJson to_json(const Device& device);

class DeviceRegistry {
 public:
  // Reads `path`; a missing or unreadable file is an empty registry, malformed JSON too
  // (with one log line). Blocking.
  static std::shared_ptr<DeviceRegistry> open(std::filesystem::path path);
  explicit DeviceRegistry(std::filesystem::path path, std::vector<Device> devices = {});

  const std::filesystem::path& path() const { return path_; }
  std::vector<Device> list() const;
  // Stores the device (token lower-cased; the first registration time of a known id kept;
  // every other record with that id or token dropped; the new one last), or the validation
  // or save failure. `now` is RFC 3339. Nothing changes unless the save succeeds. Blocking.
  std::expected<Device, std::string> register_device(const Registration& registration, std::string_view now);
  // Whether a device had that id; the save failure otherwise (nothing changes then). An
  // unknown id writes nothing. Blocking.
  std::expected<bool, std::string> remove(std::string_view device_id);
  // Drops every device holding the token the push service refused; a save failure is only
  // logged. Blocking.
  void remove_token(std::string_view token);

 private:
  // With mutex_ held: writes `devices` whole.
  std::expected<void, std::string> save(const std::vector<Device>& devices) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
};

}  // namespace korvelith_agent::channels::devices

template <>
struct korvelith_core::decode::Enumeration<korvelith_agent::channels::devices::ApnsEnv> {
  static constexpr std::array<std::string_view, 2> tokens{"sandbox", "production"};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::channels::devices::DevicePrefs> {
  using R = korvelith_agent::channels::devices::DevicePrefs;
  static constexpr std::string_view expecting = "struct DevicePrefs";
  static constexpr auto fields =
      std::tuple{field("approvals", &R::approvals), field("notices", &R::notices), field("replies", &R::replies)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::channels::devices::Device> {
  using R = korvelith_agent::channels::devices::Device;
  static constexpr std::string_view expecting = "struct Device";
  static constexpr auto fields =
      std::tuple{required("device_id", &R::device_id),         required("name", &R::name),
                 required("platform", &R::platform),           required("apns_token", &R::apns_token),
                 required("environment", &R::environment),     field("prefs", &R::prefs),
                 required("registered_at", &R::registered_at), required("updated_at", &R::updated_at)};
};
template <>
struct korvelith_core::decode::Record<korvelith_agent::channels::devices::Registration> {
  using R = korvelith_agent::channels::devices::Registration;
  static constexpr std::string_view expecting = "struct Registration";
  static constexpr auto fields = std::tuple{required("device_id", &R::device_id),   required("name", &R::name),
                                            field("platform", &R::platform),        required("apns_token", &R::apns_token),
                                            required("environment", &R::environment), field("prefs", &R::prefs)};
};
