// save_image_asset and read_file_base64 through korvelithctl, as the page calls them: a
// home of the test's own with one granted folder beside the configuration folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "korvelith_core/base64.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace b64 = korvelith_core::base64;
using korvelith_core::json::Json;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

// Drives the saving and reading of picture files through the command-line program, each call a
// process of its own whose home is a temporary folder. Saves go to an assets folder under the
// configuration folder and are named by their content; reads are also allowed in the one approved
// folder. A helper turns each run into a single string, either the JSON reply or ERR and the error
// text, so most checks compare strings and then look at the disk for what was or was not written.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture data";
// Holds no final newline, since call() strips it from error text.
const std::string kRefused = "ERR path is not inside a folder you have opened in Korvelith";

// Each path is built from the ones above it, so the order of the fields matters, with the
// temporary folder first. The root is made canonical so that a symbolic link in the system's
// temporary path cannot affect the folder checks.
struct Home {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path home = root / "home";
  fs::path config = home / ".config/korvelith";
  fs::path assets = config / "workspaces/_inbox/chat-1.json-assets";
  fs::path docs = root / "docs";
  fs::path outside = root / "outside";

  // Only docs is listed as approved; outside exists but is not. The assets folder is deliberately
  // not created here, so the first save has to make it.
  Home() {
    fs::create_directories(docs);
    fs::create_directories(outside);
    fs::create_directories(config);
    const fs::path registry = home / ".korvelith-native/authorized-roots.json";
    write_file(registry, Json{{"approved", {docs.string()}}}.dump());
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write);
  }

  // The reply, or "ERR " and the text the page would get. Arguments go through stdin, as
  // a picture's text is longer than one command-line argument may be.
  std::string call(const std::string& command, const Json& args, const std::string& limits = "") const {
    std::vector<std::string> argv{"invoke", command, "-"};
    fs::path program = korvelith_testing::korvelithctl_path();
    if (!limits.empty()) {
      // SIGXFSZ ignored, so a write past the limit fails with EFBIG instead of killing.
      argv.insert(argv.begin(), {"-c", "trap '' XFSZ; " + limits + "; exec \"$0\" \"$@\"", program.string()});
      // argv has already taken the real program's path, which the script sees as $0, with invoke
      // and the rest as $@. Ignored signals and limits survive exec, and the exit status is the
      // program's own.
      program = "/bin/sh";
    }
    auto r = korvelith_testing::run_program(program, argv,
                                            {"HOME=" + home.string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"}, args.dump());
    // One trailing newline is dropped from an error so that it can be compared exactly. A success
    // keeps its newline, which the JSON parser skips.
    if (r.status != 0) return "ERR " + (r.err.ends_with('\n') ? r.err.substr(0, r.err.size() - 1) : r.err);
    return r.out;
  }
  std::string save(const std::string& dest, const std::string& data, const std::string& limits = "") const {
    return call("save_image_asset", Json{{"destDir", dest}, {"dataBase64", data}}, limits);
  }
  // Without a max the maxBytes key is left out altogether, so the command's own cap applies.
  std::string read(const fs::path& path, std::optional<std::uint64_t> max = std::nullopt) const {
    Json args{{"path", path.string()}};
    if (max) args["maxBytes"] = *max;
    return call("read_file_base64", args);
  }
};

// Accepts 64 lower-case hex digits, a dot and the extension: 68 characters for png. The first
// character that is not a hex digit must be the dot at index 64, which proves that the 64 before
// it all are.
bool content_name(const std::string& name, const std::string& ext) {
  if (name.size() != 65 + ext.size() || name.substr(64) != "." + ext) return false;
  return name.find_first_not_of("0123456789abcdef") == 64;
}

}  // namespace

TEST(AssetCommands, SaveStoresByContentOnceAndRefusesBadInput) {
  Home h;
  auto first = Json::parse(h.save(h.assets.string(), b64::encode(kPng)));
  const std::string name = first["file_name"];
  EXPECT_TRUE(content_name(name, "png")) << first;
  EXPECT_EQ(first["media_type"], "image/png");
  EXPECT_EQ(first["size"], kPng.size());
  EXPECT_EQ(korvelith_testing::read_file(h.assets / name), kPng) << "the folder was created with its parents";
  const auto written = fs::last_write_time(h.assets / name);
  EXPECT_EQ(Json::parse(h.save(h.assets.string(), b64::encode(kPng))), first);
  EXPECT_EQ(fs::last_write_time(h.assets / name), written) << "a second save leaves the file as it was";

  // These bytes match no known picture signature, so the name falls back to bin and the type to
  // the generic one.
  auto other = Json::parse(h.save(h.assets.string(), b64::encode("plain bytes")));
  EXPECT_TRUE(content_name(other["file_name"], "bin")) << other;
  EXPECT_EQ(other["media_type"], "application/octet-stream");

  // The cap of 20971520 bytes is 3 × 6990506 + 2, which encodes to 27962028 characters with one
  // padding sign. One character more is too long whatever it holds. The same length without
  // padding decodes to 3 × 6990507 = 20971521 bytes, one over the cap.
  const std::string too_long(27'962'029, 'A');
  const std::string too_many_bytes(27'962'028, 'A');
  // Decoding is strict: a trailing newline, missing padding and a sign outside the alphabet are
  // all refused. YR== is refused because R leaves non-zero bits after the single byte; the proper
  // form is YQ==.
  const std::vector<std::pair<std::string, std::string>> cases{
      {b64::encode(kPng) + "\n", "ERR invalid base64"},
      {"YQ", "ERR invalid base64"},
      {"YR==", "ERR invalid base64"},
      {"YW*j", "ERR invalid base64"},
      // Refused by its length alone: decoded, this text would be invalid base64.
      {too_long, "ERR file too large: 20971521 bytes (max 20971520)"},
      {too_many_bytes, "ERR file too large: 20971521 bytes (max 20971520)"},
  };
  // This folder lies where saving is allowed, so the errors can only come from the data.
  const fs::path fresh = h.config / "workspaces/_inbox/fresh-assets";
  for (const auto& [data, want] : cases) EXPECT_EQ(h.save(fresh.string(), data), want) << data.substr(0, 20);
  EXPECT_FALSE(fs::exists(fresh)) << "nothing is created for data that fails its checks";

  // An approved folder can be read from, as the read test shows, but not saved into.
  EXPECT_EQ(h.save((h.docs / "assets").string(), b64::encode(kPng)), kRefused);
  EXPECT_EQ(h.save(h.config.string(), b64::encode(kPng)), kRefused) << "the configuration folder itself";
  EXPECT_EQ(h.save((h.home / ".korvelith-native/x").string(), b64::encode(kPng)), kRefused);
  EXPECT_FALSE(fs::exists(h.docs / "assets"));
}

TEST(AssetCommands, ConcurrentSavesOfOnePictureBothSucceedWithAWholeFile) {
  Home h;
  std::string big = kPng;
  // The running numbers keep the content from repeating, so a lost or misplaced block would show
  // in the final comparison.
  for (int i = 0; big.size() < 4'000'000; ++i) big += std::to_string(i);
  const std::string data = b64::encode(big);
  // The async policy is needed: by default the second call might be deferred until get() and run
  // after the first.
  auto a = std::async(std::launch::async, [&] { return h.save(h.assets.string(), data); });
  auto b = std::async(std::launch::async, [&] { return h.save(h.assets.string(), data); });
  const std::string ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra.starts_with("ERR")) << ra;
  ASSERT_EQ(ra, rb);
  const std::string name = Json::parse(ra)["file_name"];
  EXPECT_EQ(names_in(h.assets), std::vector<std::string>{name}) << "no temporary file is left";
  EXPECT_EQ(korvelith_testing::read_file(h.assets / name), big);
}

TEST(AssetCommands, AFailedWriteLeavesNoFileUnderTheContentName) {
  Home h;
  const std::string big = kPng + std::string(200'000, 'x');
  // A block is 512 or 1024 bytes depending on the shell, so the limit is 32 or 64 KiB, and the
  // write of 200020 bytes fails partway.
  auto failed = h.save(h.assets.string(), b64::encode(big), "ulimit -f 64");
  EXPECT_TRUE(failed.starts_with("ERR io: ")) << failed;
  EXPECT_EQ(names_in(h.assets), std::vector<std::string>{}) << "neither the asset nor its temporary file";
  // The next save, with room, stores it.
  auto saved = Json::parse(h.save(h.assets.string(), b64::encode(big)));
  EXPECT_EQ(korvelith_testing::read_file(h.assets / saved["file_name"].get<std::string>()), big);
}

// Content decides the type before the name does: photo.png holds JPEG bytes and is reported as
// JPEG, while notes.webp has no known signature and goes by its extension.
TEST(AssetCommands, ReadGivesBytesAndTheirTypeWithinItsCap) {
  Home h;
  write_file(h.docs / "photo.png", "\xFF\xD8\xFF\xE0 jpeg bytes");
  write_file(h.docs / "notes.webp", "just text");
  write_file(h.docs / "eleven.bin", "01234567890");
  write_file(h.docs / "ten.bin", "0123456789");
  write_file(h.docs / "empty.bin", "");
  write_file(h.docs / "huge.bin", "");
  fs::resize_file(h.docs / "huge.bin", 20'971'521);
  fs::create_directory(h.docs / "folder");
  write_file(h.outside / "secret.txt", "no");
  // The link's own path is inside the approved folder but its target is not, so a check on the
  // path as written would let it through.
  fs::create_symlink(h.outside / "secret.txt", h.docs / "link.txt");
  write_file(h.assets / "saved.gif", "GIF89a...");

  auto photo = Json::parse(h.read(h.docs / "photo.png"));
  EXPECT_EQ(photo, (Json{{"media_type", "image/jpeg"}, {"data_base64", b64::encode("\xFF\xD8\xFF\xE0 jpeg bytes")}, {"size", 15}}));
  EXPECT_EQ(Json::parse(h.read(h.docs / "notes.webp"))["media_type"], "image/webp");
  EXPECT_EQ(Json::parse(h.read(h.assets / "saved.gif"))["media_type"], "image/gif") << "the page's own storage";
  // A file of exactly the cap is accepted, and an empty file passes even a cap of 0.
  EXPECT_EQ(Json::parse(h.read(h.docs / "ten.bin", 10))["size"], 10);
  EXPECT_EQ(Json::parse(h.read(h.docs / "empty.bin", 0)), (Json{{"media_type", "application/octet-stream"}, {"data_base64", ""}, {"size", 0}}));

  // The size in the error is one past the cap, not the file's length: ten.bin with a cap of 0
  // reports 1 byte. A larger maxBytes cannot raise the built-in cap, so 30000000 still gives max
  // 20971520.
  const std::vector<std::tuple<fs::path, std::optional<std::uint64_t>, std::string>> errors{
      {h.docs / "eleven.bin", 10, "ERR file too large: 11 bytes (max 10)"},
      {h.docs / "ten.bin", 0, "ERR file too large: 1 bytes (max 0)"},
      {h.docs / "huge.bin", std::nullopt, "ERR file too large: 20971521 bytes (max 20971520)"},
      {h.docs / "huge.bin", 30'000'000, "ERR file too large: 20971521 bytes (max 20971520)"},
      {h.docs / "folder", std::nullopt, "ERR io: not a regular file"},
      {h.outside / "secret.txt", std::nullopt, kRefused},
      {h.docs / "link.txt", std::nullopt, kRefused},
  };
  for (const auto& [path, max, want] : errors) EXPECT_EQ(h.read(path, max), want) << path;
  // Only the prefix is compared, as the rest is the system's wording.
  EXPECT_TRUE(h.read(h.docs / "missing.png").starts_with("ERR io: "));
}
