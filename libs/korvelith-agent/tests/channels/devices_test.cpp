// The device registry on a temporary folder: what a registration must be, how registering
// and removing change `devices.json`, and what a failed save leaves (a folder standing
// where the file must go: tests run as root, so file modes cannot make it fail).

#include "korvelith_agent/channels/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvelith_testing/testing.hpp>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace decode = korvelith_core::decode;
using korvelith_agent::channels::devices::ApnsEnv;
using korvelith_agent::channels::devices::Device;
using korvelith_agent::channels::devices::DevicePrefs;
using korvelith_agent::channels::devices::DeviceRegistry;
using korvelith_agent::channels::devices::Registration;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using ::testing::HasSubstr;

const std::string kToken(64, 'a');

Registration reg(std::string id, std::string token = kToken) {
  Registration r;
  r.device_id = std::move(id);
  r.name = "Phone";
  r.apns_token = std::move(token);
  return r;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DeviceRegistration, TheThreeRulesInOrder) {
  const std::string id_error = "malformed device_id", token_error = "apns_token must be the device token in hex",
                    size_error = "name or platform too long";
  struct Row {
    std::string what;
    std::function<void(Registration&)> change;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"valid", [](Registration&) {}, std::nullopt},
      {"id of 128 bytes", [](Registration& r) { r.device_id = std::string(128, 'x'); }, std::nullopt},
      {"id of 129 bytes", [](Registration& r) { r.device_id = std::string(129, 'x'); }, id_error},
      {"empty id", [](Registration& r) { r.device_id = ""; }, id_error},
      {"id with a space", [](Registration& r) { r.device_id = "my phone"; }, id_error},
      {"id with a slash", [](Registration& r) { r.device_id = "a/b"; }, id_error},
      {"id with a colon", [](Registration& r) { r.device_id = "a:b"; }, id_error},
      {"id with . _ -", [](Registration& r) { r.device_id = "A.b_c-9"; }, std::nullopt},
      {"token of 31 digits", [](Registration& r) { r.apns_token = std::string(31, 'a'); }, token_error},
      {"token of 32 digits", [](Registration& r) { r.apns_token = std::string(32, 'F'); }, std::nullopt},
      {"token of 400 digits", [](Registration& r) { r.apns_token = std::string(400, '0'); }, std::nullopt},
      {"token of 401 digits", [](Registration& r) { r.apns_token = std::string(401, '0'); }, token_error},
      {"token with a g", [](Registration& r) { r.apns_token = std::string(40, 'a') + "g"; }, token_error},
      {"bad id before bad token", [](Registration& r) { r.device_id = ""; r.apns_token = "x"; }, id_error},
      {"100 two-byte characters", [](Registration& r) { r.name = repeat("é", 100); }, std::nullopt},
      {"101 characters", [](Registration& r) { r.name = repeat("é", 101); }, size_error},
      {"platform of 20 bytes", [](Registration& r) { r.platform = std::string(20, 'p'); }, std::nullopt},
      {"platform of seven three-byte characters", [](Registration& r) { r.platform = repeat("€", 7); }, size_error},
      {"empty name and platform", [](Registration& r) { r.name = ""; r.platform = ""; }, std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = reg("phone-1");
    row.change(r);
    EXPECT_EQ(r.validate(), row.error) << row.what;
  }
}

TEST(DeviceRegistration, ReadWithItsDefaultsAndRequiredEnvironment) {
  auto plain = decode::from_bytes<Registration>(R"({"device_id":"p","name":"n","apns_token":"ab","environment":"sandbox"})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->platform, "ios");
  EXPECT_EQ(plain->prefs, (DevicePrefs{true, true, false}));
  auto replies = decode::from_bytes<Registration>(
      R"({"device_id":"p","name":"n","apns_token":"ab","environment":"production","prefs":{"replies":true},"x":1})");
  ASSERT_TRUE(replies) << replies.error().text();
  EXPECT_EQ(replies->environment, ApnsEnv::Production);
  EXPECT_EQ(replies->prefs, (DevicePrefs{true, true, true}));
  auto missing = decode::from_bytes<Registration>(R"({"device_id":"p","name":"n","apns_token":"ab"})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("missing field `environment`"));
  auto other = decode::from_bytes<Registration>(R"({"device_id":"p","name":"n","apns_token":"ab","environment":"staging"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unknown variant `staging`, expected `sandbox` or `production`");
}

TEST(DeviceRegistry, RegisteringKeepsOneRecordPerIdAndPerTokenInTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "state/devices.json";
  auto registry = DeviceRegistry::open(file);
  EXPECT_TRUE(registry->list().empty());

  auto upper = reg("phone-1", std::string(64, 'A'));
  auto first = registry->register_device(upper, "2026-01-01T10:00:00+01:00");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->apns_token, std::string(64, 'a'));
  EXPECT_EQ(read_file(file), R"([
  {
    "device_id": "phone-1",
    "name": "Phone",
    "platform": "ios",
    "apns_token": ")" + std::string(64, 'a') + R"(",
    "environment": "sandbox",
    "prefs": {
      "approvals": true,
      "notices": true,
      "replies": false
    },
    "registered_at": "2026-01-01T10:00:00+01:00",
    "updated_at": "2026-01-01T10:00:00+01:00"
  }
])");
  ASSERT_TRUE(registry->register_device(reg("tablet", std::string(64, 'b')), "2026-01-01T11:00:00+01:00"));
  auto again = registry->register_device(reg("phone-1", std::string(64, 'c')), "2026-01-02T09:00:00+01:00");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->registered_at, "2026-01-01T10:00:00+01:00");
  EXPECT_EQ(again->updated_at, "2026-01-02T09:00:00+01:00");
  auto list = registry->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "tablet");
  EXPECT_EQ(list[1], *again);
  // Another device taking the tablet's token leaves only the newest owner of it.
  ASSERT_TRUE(registry->register_device(reg("watch", std::string(64, 'B')), "2026-01-03T09:00:00+01:00"));
  list = registry->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "phone-1");
  EXPECT_EQ(list[1].device_id, "watch");
  EXPECT_EQ(DeviceRegistry::open(file)->list(), list);
  // A refused registration changes nothing.
  EXPECT_EQ(registry->register_device(reg("x", "zz"), "now").error(), "apns_token must be the device token in hex");
  EXPECT_EQ(registry->list(), list);

  // Unknown removals and prunings write nothing.
  { std::ofstream(file) << "sentinel"; }
  EXPECT_EQ(registry->remove("nobody"), false);
  registry->remove_token(std::string(64, 'f'));
  EXPECT_EQ(read_file(file), "sentinel");
  EXPECT_EQ(registry->remove("watch"), true);
  registry->remove_token(std::string(64, 'c'));
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(read_file(file), "[]");
}

TEST(DeviceRegistry, AFailedSaveLeavesTheRegistryAsItWas) {
  TempDir dir;
  const fs::path file = dir.path() / "devices.json";
  auto registry = DeviceRegistry::open(file);
  ASSERT_TRUE(registry->register_device(reg("phone-1"), "2026-01-01T10:00:00Z"));
  const auto before = registry->list();
  fs::remove(file);
  fs::create_directory(file);

  auto added = registry->register_device(reg("tablet", std::string(64, 'b')), "2026-01-01T11:00:00Z");
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error(), ::testing::StartsWith("write " + file.string() + ": "));
  EXPECT_EQ(registry->list(), before);
  auto removed = registry->remove("phone-1");
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(), ::testing::StartsWith("write " + file.string() + ": "));
  EXPECT_EQ(registry->list(), before);
  testing::internal::CaptureStderr();
  registry->remove_token(kToken);
  auto logged = testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ::testing::StartsWith("[assistant] pruning device token: write " + file.string()));
  EXPECT_EQ(registry->list(), before);

  // A file where the folder must go.
  auto nested = DeviceRegistry::open(dir.path() / "devices.json/inner/devices.json");
  fs::remove(file);
  { std::ofstream(file) << "x"; }
  auto created = nested->register_device(reg("p"), "now");
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error(), ::testing::StartsWith("create " + (dir.path() / "devices.json/inner").string() + ": "));
}

TEST(DeviceRegistry, OpeningAMissingFileIsSilentAndABrokenOneLogsOnce) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(DeviceRegistry::open(dir.path() / "devices.json")->list().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const fs::path file = dir.path() / "devices.json";
  { std::ofstream(file) << R"([{"device_id":"p"}])"; }
  testing::internal::CaptureStderr();
  auto registry = DeviceRegistry::open(file);
  auto logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(registry->list().empty());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_THAT(logged, ::testing::StartsWith("[assistant] " + file.string() + " unreadable ("));
  EXPECT_THAT(logged, HasSubstr("); starting with no devices"));
  EXPECT_EQ(read_file(file), R"([{"device_id":"p"}])");
  ASSERT_TRUE(registry->register_device(reg("p"), "now"));
  EXPECT_THAT(read_file(file), HasSubstr(R"("device_id": "p")"));
  EXPECT_EQ(DeviceRegistry::open(file)->list().size(), 1u);
}

}  // namespace
