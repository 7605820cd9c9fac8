// Importing audio files into the recording library through `korvelithctl shell --events`
// on a temporary home whose owner granted one media folder, with fixtures spoken by
// espeak-ng and encoded by ffmpeg.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvelith_lib/recording/records.hpp"
#include "korvelith_lib/recording/save.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/ctl_session.hpp"
#include "korvelith_testing/speech.hpp"
#include "korvelith_testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = korvelith_lib::recording;
using korvelith_testing::CtlSession;
using korvelith_testing::run_program;
using korvelith_testing::StderrToFile;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using Json = nlohmann::json;

// The ASSERT returns from this helper only, so after a failed encode the calling test is marked
// failed but still goes on to its next line.
void ffmpeg(const std::vector<std::string>& args) {
  // With -nostdin ffmpeg never waits on the terminal, -y overwrites an output that exists without
  // asking, and the log level keeps the failure message below down to real errors.
  std::vector<std::string> all{"-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run_program("ffmpeg", all);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A home whose owner granted the folder `media`.
struct Home {
  TempDir dir;
  // Members are initialised in declaration order, each built on the one before. Symlinks are
  // resolved once here, so the grant, the paths passed in and the paths expected back all start
  // with the same spelling.
  fs::path home = fs::canonical(dir.path());
  fs::path media = home / "media";
  fs::path root = home / ".config/korvelith/recordings";

  Home() {
    fs::create_directories(media);
    // The grant is on disk before a test starts its CtlSession on this home. Only media is listed,
    // so a file directly in home lies outside it.
    write_file(home / ".korvelith-native/authorized-roots.json",
               Json({{"approved", Json::array({media.string()})}}).dump());
  }
  // Counts the entries of the recordings root. A root that was never created sets ec and counts as
  // 0 instead of throwing.
  std::size_t sessions() const {
    std::error_code ec;
    auto it = fs::directory_iterator(root, ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
  }
};

// The JSON library compares integers and floating-point numbers by value, so this matches a
// progress of 0 or 0.0.
const Json kTranscribingAtZero = {{"kind", "transcribing"}, {"progress", 0}};

TEST(RecordingImport, AFileBecomesASessionAnnouncedAsTranscribing) {
  Home h;
  korvelith_testing::spoken_wav(h.media / "speech.wav", "Team sync starts now. Let us go through the list.");
  ffmpeg({"-i", (h.media / "speech.wav").string(), "-c:a", "aac", "-b:a", "64k", (h.media / "Team sync.m4a").string()});
  // Ninety seconds at 44.1 kHz has to be resampled to 16 kHz, yet must still come out as exactly
  // 90,000 ms below.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=90", (h.media / "long.flac").string()});
  // Standard error is redirected before the session starts, so that the log lines written during
  // the imports can be read back through err.text().
  StderrToFile err;
  CtlSession ctl(CtlSession::home_env(h.home));

  Json meta = ctl.ok("recording_import", {{"filePath", (h.media / "Team sync.m4a").string()}});
  ASSERT_TRUE(meta.is_object()) << meta;
  const std::string id = meta["id"];
  EXPECT_EQ(id.size(), 36u);
  // With no label in the request, the file name without its extension becomes the label, space
  // included.
  EXPECT_EQ(meta["label"], "Team sync");
  EXPECT_FALSE(meta.contains("title"));
  EXPECT_EQ(meta["status"], kTranscribingAtZero);
  EXPECT_EQ(meta["audio_path"], (h.root / id / "audio.wav").string());
  EXPECT_EQ(meta["whisper_transcript_path"], (h.root / id / "whisper_transcript.json").string());
  EXPECT_GT(meta["started_at_ms"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(ctl.event("recording:stopped"), Json({{"id", id}, {"status", kTranscribingAtZero}}));
  // The length of synthesised speech is not a fixed number, so the expected sample count comes
  // from decoding the same file here.
  auto decoded = korvelith_speech::audio::decode_file_to_mono_16k(h.media / "Team sync.m4a");
  ASSERT_TRUE(decoded) << decoded.error();
  auto tracks = rec::read_wav_tracks(h.root / id / "audio.wav");
  ASSERT_TRUE(tracks) << tracks.error();
  EXPECT_EQ(tracks->mic.size(), decoded->size()) << "mono: every sample is the one track";
  EXPECT_TRUE(tracks->system.empty());
  // Whole-number division drops the rest: 40,007 samples would give 2,500 ms, not 2,500.4.
  EXPECT_EQ(meta["duration_ms"], decoded->size() * 1000 / 16000);
  EXPECT_NE(err.text().find(fmt::format("[import] write_wav: {} samples in ", decoded->size())), std::string::npos)
      << err.text();

  Json unnamed = ctl.ok("recording_import", {{"filePath", (h.media / "long.flac").string()}, {"label", ""}});
  EXPECT_EQ(unnamed["label"], "") << "a label given empty stays empty";
  EXPECT_EQ(unnamed["duration_ms"], 90'000);
  EXPECT_NE(err.text().find(fmt::format("[recording] import id={} src={} duration=90.0s\n",
                                        unnamed["id"].get<std::string>(), (h.media / "long.flac").string())),
            std::string::npos)
      << err.text();
  EXPECT_EQ(h.sessions(), 2u);
  EXPECT_EQ(ctl.end(), 0);
}

TEST(RecordingImport, WhatCannotBeImportedMakesNoSession) {
  Home h;
  fs::create_directories(h.media / "a folder");
  write_file(h.media / "junk.mp3", std::string(4096, 'j'));
  write_file(h.home / "outside.wav", "RIFF");
  // The decoder's own error is taken first, to show that its "probe: " text is replaced by a plain
  // sentence when the command reports the same file.
  const auto undecodable = korvelith_speech::audio::decode_file_to_mono_16k(h.media / "junk.mp3");
  ASSERT_FALSE(undecodable);
  CtlSession ctl(CtlSession::home_env(h.home));

  EXPECT_EQ(ctl.err("recording_import", {{"filePath", (h.media / "a folder").string()}}),
            "not a file: " + (h.media / "a folder").string());
  ASSERT_TRUE(undecodable.error().starts_with("probe: ")) << undecodable.error();
  EXPECT_EQ(ctl.err("recording_import", {{"filePath", (h.media / "junk.mp3").string()}}),
            "This file is not audio this app can read");
  // This file exists but lies beside the granted folder, so the refusal is about permission. Only
  // the path prefix is compared.
  const std::string outside = (h.home / "outside.wav").string();
  const std::string refused = ctl.err("recording_import", {{"filePath", outside}});
  EXPECT_EQ(refused.rfind(outside + ": ", 0), 0u) << refused;
  EXPECT_EQ(ctl.err("recording_import", {{"filePath", (h.media / "missing.wav").string()}}),
            "not a file: " + (h.media / "missing.wav").string());
  // Neither the early refusals nor the file that failed in decoding may leave a session folder
  // behind.
  EXPECT_EQ(h.sessions(), 0u);
  EXPECT_EQ(ctl.end(), 0);
}

}  // namespace
