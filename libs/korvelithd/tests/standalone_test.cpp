/*
 * Runs the real daemon binary as a child process with a temporary home and judges it from outside,
 * by its first output line, its HTTP answers, its stderr and its exit status. The Daemon
 * constructor spawns the program, waits for one line of output and takes the port from it, so a
 * test checks d.port before it sends anything. Each start passes port 0, which lets the system
 * choose a free port and keeps runs from colliding. The last test needs no process and calls the
 * option lookup directly.
 */
#include "korvelith_build_paths.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <korvelith_core/process.hpp>
#include <korvelith_core/sidecar.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/speech.hpp>
#include <korvelith_testing/testing.hpp>

#include <regex>

#include "korvelithd/standalone.hpp"
#include "support/daemon_harness.hpp"
#include "tiny_gguf/tiny_model.hpp"

namespace {

namespace process = korvelith_core::process;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using ::testing::HasSubstr;

using Daemon = daemon_test::Standalone;

TEST(Standalone, ServesWithItsKeyAndStopsOnSigterm) {
  TempDir home;
  std::filesystem::create_directories(home / "models/org/repo");
  tiny_gguf::make_tiny_model(home / "models/org/repo/tiny.gguf");
  // The blanks and the newline around K have to be dropped when the file is read, since the
  // requests below send exactly "K".
  auto key_file = write_file(home / "key", "  K\n");
  Daemon d(home, {"--models-dir", (home / "models").string(), "--api-key-file", key_file.string(), "--port", "0"});
  ASSERT_TRUE(d.child);
  // The port is set only when the first line holds a URL of the expected form, so a zero here also
  // covers a daemon that printed something else; the line is shown to tell which.
  ASSERT_NE(d.port, 0) << d.first_line;
  // No --llama-server is given, so the daemon must find one by itself. The lookup is repeated here
  // from the test's own executable and has to give the same path.
  auto server = korvelith_core::sidecar::locate("llama-server", korvelith_core::sidecar::current_executable());
  ASSERT_TRUE(server);
  EXPECT_THAT(d.first_line, HasSubstr(server->string()));
  EXPECT_THAT(d.first_line, HasSubstr("version: "));

  auto full = daemon_test::curl(d.url("/healthz"), {"-H", "Authorization: Bearer K"});
  EXPECT_THAT(full.body, HasSubstr(R"("host":"daemon")"));
  EXPECT_THAT(full.body, HasSubstr(R"("models_dir":")" + (home / "models").string() + "\""));
  EXPECT_THAT(full.body, HasSubstr(R"("sync_enabled":true)"));
  auto reduced = daemon_test::curl(d.url("/healthz"));
  // regex_match must cover the whole body, so one extra field shown to a caller without the key
  // fails the test.
  EXPECT_TRUE(std::regex_match(reduced.body, std::regex(R"(\{"daemon_id":"[0-9a-f-]{36}","status":"ok"\})"))) << reduced.body;
  EXPECT_EQ(daemon_test::curl(d.url("/connection")).status, 401);
  EXPECT_EQ(daemon_test::curl(d.url("/v1/connection"), {"-H", "Authorization: Bearer K"}).status, 200);

  // SIGTERM must lead to an ordinary exit with code 0, not death by the signal. Only after wait
  // has returned is the port tried again, when nothing may be listening on it.
  ASSERT_EQ(::kill(d.child->pid(), SIGTERM), 0);
  auto status = d.child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_LT(daemon_test::connect_to(d.port), 0);
}

// As in the app, a curl form transcribes: with the whisper-server its option names, or
// else the one found as for the app; --no-speech turns the routes off.
TEST(Standalone, TranscribesWithTheWhisperServerItFinds) {
  TempDir home;
  const auto models = home / "models";
  korvelith_testing::tiny_whisper_model(models / "tiny");
  const auto wav = korvelith_testing::spoken_wav(home / "a.wav", "Hello from the daemon on its own.");
  const auto mp3 = home / "a.mp3";
  const auto encoded = korvelith_testing::run_program(
      "ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libmp3lame", "-b:a", "64k", mp3.string()});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  const auto real = korvelith_testing::sidecar_dir() / "whisper-server";
  ASSERT_TRUE(std::filesystem::exists(real)) << "set-up builds " << real;
  struct Case {
    std::vector<std::string> extra;
    bool speaks;
  };
  // Three starts share one home and one models directory: the server named by option, the server
  // found without an option, and speech turned off.
  for (const Case& c : {Case{{"--whisper-server", real.string()}, true}, Case{{}, true}, Case{{"--no-speech"}, false}}) {
    std::vector<std::string> args = {"--models-dir", models.string(), "--api-key", "K", "--port", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Names the case in failure messages: "(found)" when there are no extra options, otherwise the
    // first of them, such as "--no-speech".
    const std::string label = c.extra.empty() ? "(found)" : c.extra.front();
    Daemon d(home, args);
    ASSERT_NE(d.port, 0) << label << d.first_line;
    for (const auto& file : {wav, mp3}) {
      // curl() puts these arguments after its own, so --max-time 300 replaces its limit of 60
      // seconds and leaves time for a slow transcription.
      auto r = daemon_test::curl(d.url("/v1/audio/transcriptions"),
                                 {"-H", "Authorization: Bearer K", "-F", "file=@" + file.string(), "-F", "model=whisper-1",
                                  "--max-time", "300"});
      if (!c.speaks) {
        EXPECT_EQ(r.status, 404) << label << r.body;
        EXPECT_THAT(r.body, HasSubstr(R"("code":"speech_disabled")")) << label;
        continue;
      }
      EXPECT_EQ(r.status, 200) << label << " " << file << " " << r.body;
      // Only the shape of the answer is compared; .* accepts whatever words the tiny model
      // produces, as long as they stay on one line.
      EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"text":".*"\})"))) << label << r.body;
    }
    EXPECT_EQ(d.stop().first, 0) << label;
  }
}

TEST(Standalone, AServerThatNeverSaysItsVersionDoesNotHoldTheStart) {
  TempDir home;
  std::filesystem::create_directories(home / "models");
  // Keeps its output open and never answers.
  auto silent = write_file(home / "silent-server", "#!/bin/sh\nexec sleep 600\n");
  // The script must be executable to be started as a server. Its exec replaces the shell with
  // sleep, so the process the daemon started is itself the one that holds the output open.
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  Daemon d(home, {"--models-dir", (home / "models").string(), "--llama-server", silent.string(), "--port", "0"});
  ASSERT_TRUE(d.child);
  // The constructor gives up on the first line after 60 seconds while the script sleeps for 600,
  // so a daemon that waited for the script to end would leave the port at 0.
  ASSERT_NE(d.port, 0) << d.first_line;
  EXPECT_THAT(d.first_line, HasSubstr("unknown version"));
  EXPECT_EQ(d.stop().first, 0);
}

TEST(Standalone, RefusalsBeforeBinding) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"--host", "0.0.0.0"}, "refusing to serve on 0.0.0.0 without an API key"},
           {{"--api-key", "a", "--api-key-file", "/nowhere"}, "give --api-key or --api-key-file, not both"},
           {{"--api-key-file", "/nowhere/key"}, "read api key file /nowhere/key: "},
           {{"--host", "studio.lan", "--api-key", "k"}, "--host studio.lan is not an IP address"},
       }) {
    // The models directory is never created here; each refusal has to come from the options alone.
    std::vector<std::string> args = {"--models-dir", (home / "models").string(), "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = korvelith_testing::run_program(KORVELITHD_PATH, args, {"HOME=" + home.path().string()});
    EXPECT_EQ(run.status, 2) << c.message << run.err;
    // Matched as a part of stderr, so the "/nowhere/key: " case leaves open which system error
    // text follows the colon.
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // Empty output shows that no address was announced before the refusal.
    EXPECT_EQ(run.out, "");
  }
}

TEST(Standalone, MoreIdleConnectionsThanDescriptorsStillLeaveRoomForARequest) {
  TempDir home;
  std::filesystem::create_directories(home / "models");
  // The last argument starts the daemon under a limit of 128 open descriptors.
  Daemon d(home, {"--models-dir", (home / "models").string(), "--port", "0"}, {}, false, 128u);
  ASSERT_TRUE(d.child);
  ASSERT_NE(d.port, 0) << d.first_line;
  // Quiet clients from several addresses, so the per-peer share does not turn them away
  // and together they outnumber the daemon's descriptors.
  std::vector<int> quiet;
  // Three source addresses with 60 connections each make 180, well over the 128 descriptors. On
  // Linux connect succeeds once the kernel has queued the connection, so it does not depend on the
  // daemon having accepted it.
  for (int peer = 2; peer <= 4; ++peer)
    for (int i = 0; i < 60; ++i) {
      int fd = daemon_test::connect_from("127.0.0." + std::to_string(peer), d.port);
      ASSERT_GE(fd, 0);
      quiet.push_back(fd);
    }
  // A fourth address that holds no quiet connection, so a refusal could not be put down to its own
  // share.
  int fd = daemon_test::connect_from("127.0.0.5", d.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(daemon_test::send_all(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Well below the time an idle connection is given, so waiting for one to run out does not pass.
  auto answer = daemon_test::read_until(fd, "\"status\":\"ok\"", std::chrono::seconds(25));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200")) << answer;
  ::close(fd);
  // The quiet sockets stay open until the answer has been checked; closed earlier, they would free
  // the very descriptors the daemon has to find room for.
  for (int q : quiet) ::close(q);
  EXPECT_EQ(d.stop().first, 0);
}

TEST(Standalone, IdleTimeoutFromTheOptionThenTheFileThenTheDefault) {
  korvelithd::config::Cli cli;
  korvelithd::config::FileConfig file;
  EXPECT_EQ(korvelithd::standalone::idle_timeout(cli, file), korvelithd::standalone::DEFAULT_IDLE_TIMEOUT_SECS);
  file.defaults.idle_timeout = 60;
  EXPECT_EQ(korvelithd::standalone::idle_timeout(cli, file), 60u);
  // Zero is a value that was given, not a missing one: it must win over the 60 from the file and
  // not fall through.
  cli.idle_timeout = 0;
  EXPECT_EQ(korvelithd::standalone::idle_timeout(cli, file), 0u);
}

}  // namespace
