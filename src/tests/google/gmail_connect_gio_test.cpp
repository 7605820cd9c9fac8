// A new owner's click on "Connect": korvelithctl runs gmail_connect, the desktop opens
// the consent address in its default web browser through GIO, and the browser (the
// Google stand-in's browse mode, made the default http handler of a temporary home)
// follows the consent page back to the app's listener.

#include "korvelith_build_paths.h"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

#include <google_standin/google_standin.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using google_standin::GoogleStandin;
using google_standin::Json;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;

TEST(GmailConnectThroughTheDesktop, TheDefaultBrowserCompletesTheSignIn) {
  GoogleStandin standin(Json{{"client_id", "cid-desktop"},
                             {"client_secret", "cs-desktop"},
                             {"accounts", {{{"email", "new.owner@example.com"}}}}});
  TempDir home;
  const fs::path page = home / "page.html";
  write_file(home / ".config" / "mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=korvelith-test-browser.desktop\n"
             "x-scheme-handler/https=korvelith-test-browser.desktop\n");
  write_file(home / ".local" / "share" / "applications" / "korvelith-test-browser.desktop",
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Test browser\n"
             "Exec=" KORVELITH_GOOGLE_STANDIN " browse --keep " + page.string() + " %u\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
             "NoDisplay=true\n");

  auto run = korvelith_testing::run_program(
      korvelith_testing::korvelithctl_path(), {"invoke", "gmail_connect", "{}"},
      {"HOME=" + home.path().string(), "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_CONFIG_DIRS",
       "KORVELITH_GOOGLE_BASE=" + standin.base(), "GOOGLE_OAUTH_CLIENT_ID=cid-desktop",
       "GOOGLE_OAUTH_CLIENT_SECRET=cs-desktop"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto result = Json::parse(run.out);
  EXPECT_EQ(result["email"], "new.owner@example.com");
  EXPECT_EQ(result["tokens"].size(), 3u);
  EXPECT_EQ(result["scopes"].size(), 5u);
  EXPECT_EQ(run.err.find(result["tokens"]["access_token"].get<std::string>()), std::string::npos);

  // The browser keeps the page it was shown once it has read it whole.
  for (int i = 0; i < 600 && !fs::exists(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(korvelith_testing::read_file(page),
            R"(<html><body style="font-family:system-ui;padding:2rem"><h1>Connected to Korvelith</h1><p>You can close this tab.</p></body></html>)");
  EXPECT_EQ(standin.requests_of("auth").size(), 1u);
  auto tokens = standin.requests_of("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].client_auth, "basic");
}

}  // namespace
