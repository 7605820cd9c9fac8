// Updating a copy of the built app, as an owner's installation would be: it asks a
// release server on loopback, refuses packages that are not what the build's key signed
// or that would write outside their folder (leaving the installation as it was), and
// installs a good one, after which a restart starts the new program with the same
// arguments.

#include "korvelith_core/http_client.hpp"
#include "korvelith_core/json.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_lib/update/updater.hpp"
#include "korvelith_testing/http_server.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace http = korvelith_core::http;
namespace process = korvelith_core::process;
using Json = korvelith_core::json::Json;
using korvelith_lib::update_packages::Entry;
using korvelith_lib::update_packages::fingerprint;
using korvelith_lib::update_packages::Signer;
using korvelith_lib::update_packages::write_package;
using namespace std::chrono_literals;

// What the release server serves: the manifest and one package, changed between cases.
struct Release {
  // The server's handler reads both texts while `publish` replaces them from the test's thread.
  std::mutex mutex;
  std::string manifest;
  std::string package;
};

// 0.0.9 is above the 0.0.7 that the app reports as its own, so the update is offered. `publish`
// signs with the same version.
std::string manifest_for(const std::string& url, const std::string& signature) {
  return Json{{"version", "0.0.9"},
              {"notes", "New things"},
              {"pub_date", "2026-06-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

TEST(Install, RefusesBadPackagesAndRestartsIntoAGoodOne) {
  korvelith_testing::TempDir dir;
  const fs::path installation = dir / "korvelith";
  fs::create_directories(installation);
  // A copy, because the good update replaces the program in this folder.
  fs::copy_file(korvelith_testing::binary_dir() / "src/korvelith", installation / "korvelith");
  korvelith_testing::write_file(installation / "llama-server", "old helper");
  korvelith_testing::write_file(installation / korvelith_lib::update::kInstallationMarker, "");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // The app is given only the public key of `signer`, so whatever `stranger` signs must be
  // refused, however well formed.
  const Signer signer = Signer::make(dir / "keys");
  const Signer stranger = Signer::make(dir / "stranger");

  // Declared before the server whose handler refers to it, so it outlives that server.
  Release release;
  korvelith_testing::HttpTestServer server([&](const korvelith_testing::HttpRequest& req,
                                               korvelith_testing::HttpExchange& ex) {
    std::lock_guard lock(release.mutex);
    if (req.path() == "/latest.json") return (void)ex.respond(200, release.manifest, {{"Content-Type", "application/json"}});
    if (req.path() == "/pkg.tar.gz") return (void)ex.respond(200, release.package);
    ex.respond(404, "no");
  });
  // Publishes a package (signed by `by`, then perhaps spoilt) for the next install.
  auto publish = [&](const std::vector<Entry>& entries, const Signer& by, bool flip_a_byte = false) {
    const fs::path file = dir / "pkg.tar.gz";
    write_package(file, entries);
    // Signed before the byte is changed, so the signature belongs to the unspoilt file.
    const std::string signature = by.sign(file, "0.0.9");
    std::string bytes = korvelith_testing::read_file(file);
    // Flips one bit in the middle of the package and leaves its length as it was.
    if (flip_a_byte) bytes[bytes.size() / 2] ^= 0x20;
    // Package and manifest change under one lock, so no request sees them half replaced.
    std::lock_guard lock(release.mutex);
    release.package = std::move(bytes);
    release.manifest = manifest_for(server.url("/pkg.tar.gz"), signature);
  };

  const fs::path marker = dir / "started-with";
  // The new program is a script that writes its arguments to the file named by UPDATE_MARKER. That
  // file therefore shows both that it ran and what it was started with. Mode 0755 lets it be
  // executed.
  const Entry new_program{"korvelith", Entry::Kind::File, "#!/bin/sh\necho \"$@\" > \"$UPDATE_MARKER\"\n", 0755};
  const Entry new_helper{"llama-server", Entry::Kind::File, "new helper", 0755};
  const Entry marked{std::string(korvelith_lib::update::kInstallationMarker), Entry::Kind::File, ""};

  const fs::path info = dir / "bridge.json";
  const fs::path log = dir / "app.log";
  process::Command app_cmd("/bin/sh");
  // In `sh -c` the first word after the script is `$0`, here the program, and the rest are `$@`.
  // `exec` puts the app in the shell's place, so the child being waited for or killed is the app
  // itself, with its output in the log.
  app_cmd
      .args({"-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", (installation / "korvelith").string(), "--no-windows",
             "--ipc-bridge", info.string()})
      .env("LOG", log.string())
      .env("HOME", home.string())
      .env("UPDATE_MARKER", marker.string())
      .env("KORVELITH_UPDATER_ENDPOINT", server.url())
      .env("KORVELITH_UPDATER_PUBKEY", signer.wrapped_public_key)
      .std_in(process::Stdio::Null)
      .kill_on_drop(true);
  auto app = process::Child::spawn(app_cmd);
  ASSERT_TRUE(app) << app.error().message();
  // The bridge file holds the port and token for every later call, so nothing can be asked before
  // it exists.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return fs::exists(info); }, 120s)) << korvelith_testing::read_file(log);
  const Json bridge = Json::parse(korvelith_testing::read_file(info));
  const std::string base = "http://127.0.0.1:" + std::to_string(bridge["port"].get<int>());
  const http::Headers headers{{"Authorization", "Bearer " + bridge["token"].get<std::string>()},
                              {"Content-Type", "application/json"}};
  // A failed request is returned as an "err" object, the same shape as a refused command, so
  // callers check one thing and the message shows up in the test's output.
  auto invoke = [&](const std::string& cmd, Json args) -> Json {
    Json message = {{"kind", "invoke"}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}};
    http::Options options;
    options.timeout = 120s;
    auto r = http::fetch_blocking(http::Request("POST", base + "/__ipc", headers, message.dump()), options);
    if (!r) return Json{{"err", r.error().message}};
    return Json::parse(r->body);
  };
  const Json channel = {{"__channel", std::string(32, 'a')}};
  auto check_and_install = [&]() -> Json {
    Json offered = invoke("plugin:updater|check", Json::object());
    EXPECT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
    // Without an offer there is no `rid` to install, so the reply itself is handed back for the
    // caller to report.
    if (!offered.contains("ok") || !offered["ok"].is_object()) return offered;
    EXPECT_EQ(offered["ok"]["version"], "0.0.9");
    EXPECT_EQ(offered["ok"]["currentVersion"], "0.0.7");
    EXPECT_EQ(offered["ok"]["body"], "New things");
    EXPECT_EQ(offered["ok"]["rawJson"]["pub_date"], "2026-06-01T00:00:00Z");
    return invoke("plugin:updater|download_and_install", {{"rid", offered["ok"]["rid"]}, {"onEvent", channel}});
  };

  // Taken once, before any attempt, so a change left by one bad package would also show in the
  // cases after it.
  const std::string before = fingerprint(installation);
  struct Bad { const char* what; std::vector<Entry> entries; const Signer* by; bool flip; const char* says; };
  // The first two fail on the signature or its key. The other four are signed properly with the
  // right key, so only their contents can get them refused. `says` is a part of the expected
  // message, which tells one refusal from another.
  const std::vector<Bad> bad = {
      {"one flipped byte", {new_program, new_helper, marked}, &signer, true, "signature"},
      {"another key", {new_program, new_helper, marked}, &stranger, false, "key"},
      {"a ../ entry", {new_program, marked, {"../escaped", Entry::Kind::File, "x"}}, &signer, false, "leads out"},
      {"a link out", {new_program, marked, {"lib", Entry::Kind::Link, "../../etc"}}, &signer, false, "leads out"},
      {"no program", {new_helper, marked}, &signer, false, "no program"},
      {"no installation marker", {new_program, new_helper}, &signer, false, "not a whole installation"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    publish(b.entries, *b.by, b.flip);
    Json refused = check_and_install();
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_NE(refused["err"].get<std::string>().find(b.says), std::string::npos) << refused["err"];
    EXPECT_EQ(fingerprint(installation), before) << "the installation is as it was";
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before the comparison.
    std::sort(beside.begin(), beside.end());
    // The .minisig file comes from signing in `publish`. "started-with" is missing from the list,
    // so this also shows that no refused program has run.
    EXPECT_EQ(beside, (std::vector<std::string>{"app.log", "bridge.json", "home", "keys", "korvelith", "pkg.tar.gz",
                                                "pkg.tar.gz.minisig", "stranger"}))
        << "nothing is left beside the installation";
    // The place that "../escaped" would reach from the installation folder.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
  }

  // The same running app takes this one, so the refusals before it must not have blocked later
  // updates.
  publish({new_program, new_helper, marked}, signer);
  Json installed = check_and_install();
  ASSERT_TRUE(installed.contains("ok")) << installed.dump() << korvelith_testing::read_file(log);
  EXPECT_EQ(korvelith_testing::read_file(installation / "llama-server"), "new helper");
  EXPECT_FALSE(fs::exists(marker)) << "nothing new runs before the restart";

  (void)invoke("plugin:process|restart", Json::object());
  // The shell creates the file before `echo` writes to it, so existence alone could mean reading
  // it empty.
  ASSERT_TRUE(korvelith_testing::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 60s))
      << korvelith_testing::read_file(log);
  // `echo` joins the arguments with spaces and ends the line, so this is the original command line
  // without the program's path.
  EXPECT_EQ(korvelith_testing::read_file(marker), "--no-windows --ipc-bridge " + info.string() + "\n");
  auto ended = app->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), 0) << ended->describe();
}

}  // namespace
