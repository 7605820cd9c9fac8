/*
 * Checks the path of audio between samples in memory and files: writing a WAV, reading its tracks
 * back, fitting the header of an unfinished capture and choosing which file holds a session's
 * audio. Many inputs are built byte by byte, so that a header can disagree with the data behind
 * it. A mono file carries the microphone alone; in a stereo file the first sample of each frame is
 * the microphone and the second the system. The file tests work in temporary folders, whose
 * listings also show whether a staging file stayed behind.
 */
#include "korvelith_lib/recording/save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "korvelith_lib/capture/capture.hpp"
#include "korvelith_lib/audio_processing/flac_file.hpp"
#include "korvelith_speech/audio.hpp"
#include "korvelith_testing/testing.hpp"
#include "support/held_pipe.hpp"
#include "support/wav_header.hpp"

namespace fs = std::filesystem;
using korvelith_testing::names_in;
namespace rec = korvelith_lib::recording;
using korvelith_testing::TempDir;
using korvelith_testing::read_file;
using korvelith_testing::write_file;

namespace {

// Emits the low `bytes` bytes, least significant first, whatever the host's byte order. 16000 is
// 0x3E80, so four bytes come out as 80 3E 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The cast keeps the two's complement bits: -32767 becomes 0x8001 and is stored as 01 80.
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

// Copies the bytes straight into native integers, so it relies on a little-endian host. A last odd
// byte is dropped by the division.
std::vector<std::int16_t> samples_of(const std::string& data) {
  std::vector<std::int16_t> out(data.size() / 2);
  std::memcpy(out.data(), data.data(), out.size() * 2);
  return out;
}

// A 16 kHz 16-bit file with a LIST chunk before the data, whose header claims `declared`
// data bytes whatever `data` holds.
std::string wav_file(std::uint16_t channels, const std::string& data, std::uint32_t declared) {
  std::string out = "RIFF";
  // The size counts everything after itself: 4 bytes for WAVE, 24 for the format chunk, 14 for
  // LIST, 8 for the data chunk's header, then the data. With 8 declared data bytes that gives 58.
  put_le(out, 4 + 24 + 14 + 8 + declared, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, 16000, 4);
  put_le(out, 16000u * 2 * channels, 4);
  put_le(out, 2u * channels, 2);
  put_le(out, 16, 2);
  out += "LIST";
  // The size says 5 but six bytes follow, because RIFF chunks are padded to an even length and the
  // pad is not counted. A reader that skips only 5 bytes misses the start of the data chunk.
  put_le(out, 5, 4);
  out += std::string("INFOx") + '\0';  // an odd chunk, padded
  out += "data";
  put_le(out, declared, 4);
  return out + data;
}

TEST(RecordingSave, WriteWavLaysOutTracksAndConvertsSamples) {
  struct Case {
    const char* name;
    std::vector<float> mic, system;
    std::uint16_t channels;
    std::vector<std::int16_t> stored;  // interleaved
  } cases[] = {
      {"mono clamps and truncates", {1.5f, -1.5f, 0.5f, -0.5f, 0.0f}, {}, 1, {32767, -32767, 16383, -16383, 0}},
      {"system shorter: silent tail", {0.5f, 0.5f, 0.5f}, {1.0f}, 2, {16383, 32767, 16383, 0, 16383, 0}},
      {"microphone shorter: silent tail", {-1.0f}, {0.5f, 0.5f}, 2, {-32767, 16383, 0, 16383}},
      {"no samples", {}, {}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "audio.wav";
    ASSERT_TRUE(rec::write_wav(target, c.mic, c.system));
    const std::string bytes = read_file(target);
    const auto sizes = wav_header::read(bytes);
    EXPECT_EQ(sizes.channels, c.channels);
    // The written header is exactly 44 bytes, with no chunk between format and data. The RIFF size
    // leaves out only its own tag and size field, hence 8.
    EXPECT_EQ(sizes.data, sizes.file_bytes - 44);
    EXPECT_EQ(sizes.riff, sizes.file_bytes - 8);
    EXPECT_EQ(wav_header::le32(bytes, 24), 16000u);
    EXPECT_EQ(samples_of(bytes.substr(44)), c.stored);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"audio.wav"});  // no staging file
    // Our reader gives the tracks back at the same scale.
    auto tracks = rec::read_wav_tracks(target);
    ASSERT_TRUE(tracks) << tracks.error();
    // Six stored samples in two channels give three per track. In a mono file all of them go to
    // the microphone.
    EXPECT_EQ(tracks->mic.size(), c.channels == 2 ? c.stored.size() / 2 : c.stored.size());
    EXPECT_EQ(tracks->system.size(), c.channels == 2 ? c.stored.size() / 2 : 0u);
  }
}

// Three ways to fail: the target exists, the path has no folder part, or the folder is missing.
// The start of the message tells which step refused.
TEST(RecordingSave, WriteWavNeverReplacesAndFailsCleanly) {
  TempDir tmp;
  const fs::path target = write_file(tmp / "audio.wav", "the recording");
  auto refused = rec::write_wav(target, std::vector<float>{0.1f}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("commit " + target.string() + ": ")) << refused.error();
  EXPECT_EQ(read_file(target), "the recording");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"audio.wav"});

  // A bare file name is refused, although the current directory could hold it, because the path
  // itself has no parent.
  auto no_parent = rec::write_wav("audio.wav", std::vector<float>{0.1f}, {});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "file has no parent");

  // The writer does not create missing folders, so it already fails at the staging file.
  auto no_folder = rec::write_wav(tmp / "missing" / "audio.wav", std::vector<float>{0.1f}, {});
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("create staging file: ")) << no_folder.error();
}

TEST(RecordingSave, SplitTracksByChannelCount) {
  // Reading divides by 32767, the factor used for writing, so 32767 and -32767 become exactly 1
  // and -1. The value -32768 falls just below -1, at about -1.00003, and is not clamped.
  const float low = -32768.0f / 32767.0f;
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint16_t channels;
    std::vector<float> mic, system;
  } cases[] = {
      {"mono", {32767, -32768, 0}, 1, {1.0f, low, 0.0f}, {}},
      {"no channels read as mono", {32767}, 0, {1.0f}, {}},
      {"stereo, odd last sample dropped", {32767, 0, -32767, 32767, 5}, 2, {1.0f, -1.0f}, {0.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five samples in two channels make two frames, (32767, 0) and (-32767, 32767); the 5 has no
    // partner and is left out.
    const auto tracks = rec::split_tracks(c.samples, c.channels);
    EXPECT_EQ(tracks.mic, c.mic);
    EXPECT_EQ(tracks.system, c.system);
  }
}

TEST(RecordingSave, ReadWavTracksTrustsTheHeaderLength) {
  TempDir tmp;
  // A capture that crashed after its header last covered two frames of four.
  const fs::path crashed = write_file(tmp / "crashed.wav", wav_file(2, pcm({32767, 0, 0, -32767, 1, 1, 1, 1}), 8));
  // The header declares 8 bytes, two frames of 4, while 16 are present. The samples of value 1
  // behind them must not show up in either track.
  auto tracks = rec::read_wav_tracks(crashed);
  ASSERT_TRUE(tracks) << tracks.error();
  EXPECT_EQ(tracks->mic, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(tracks->system, (std::vector<float>{0.0f, -1.0f}));

  // The prefix separates a header that cannot be used, "wav open", from a usable one whose data
  // runs out, "wav read", as with 40 bytes declared and 4 held. Zero channels are refused here
  // although `split_tracks` takes them as mono.
  struct Bad {
    const char* name;
    std::string bytes;
    std::string error;  // a prefix
  } bad[] = {
      {"zero channels", wav_file(0, pcm({1, 2}), 4), "wav open: the file declares no channels"},
      {"data cut short", wav_file(1, pcm({1, 2}), 40), "wav read: "},
      {"not a WAV file", "RIFF....", "wav open: "},
      {"empty", "", "wav open: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto got = rec::read_wav_tracks(write_file(tmp / "bad.wav", b.bytes));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(b.error)) << got.error();
  }
  auto missing = rec::read_wav_tracks(tmp / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("wav open: ")) << missing.error();
}

// The fit sets the data size to the whole frames present, whether the header claimed more or less.
// A stereo frame is 4 bytes, so 17 bytes of data hold four frames and 16 is written.
TEST(RecordingSave, APartialHeaderIsFittedToTheWholeFramesTheFileHolds) {
  TempDir tmp;
  const std::string four_frames = pcm({1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::string data;
    std::uint32_t declared, now;  // data bytes before and after
  } cases[] = {
      {"claims ten frames, holds four and a half", 2, four_frames + "x", 40, 16},
      {"claims less than it holds (a header update missed)", 2, four_frames, 8, 16},
      {"claims less, holds four frames and a half", 2, four_frames + "x", 8, 16},
      {"claims what it holds", 2, four_frames, 16, 16},
      {"holds no frame", 1, "", 320, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_file(tmp / "audio.partial.wav", wav_file(c.channels, c.data, c.declared));
    // Only the header is rewritten and the file is not cut: a stray half frame stays at the end,
    // outside the declared size.
    auto fit = korvelith_lib::capture::fit_partial_header(path);
    ASSERT_TRUE(fit) << fit.error();
    EXPECT_EQ(fit->declared, c.declared);
    EXPECT_EQ(fit->now, c.now);
    // Only the two sizes change, the chunk before the data kept.
    EXPECT_EQ(read_file(path), wav_file(c.channels, c.data, c.now));
    auto layout = korvelith_speech::audio::open_pcm16_wav(path);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->data_bytes, c.now);
    EXPECT_TRUE(korvelith_speech::audio::read_pcm16_wav(path)) << "every reader takes it";
  }
  auto not_wav = korvelith_lib::capture::fit_partial_header(write_file(tmp / "x.wav", "RIFF...."));
  ASSERT_FALSE(not_wav);
  EXPECT_TRUE(not_wav.error().starts_with("wav open: ")) << not_wav.error();

  // Only a regular file is rewritten: a link's target stays as it was, a pipe is not
  // waited on, and a failure to open says so (it is logged, unlike a file that is no WAV).
  const std::string overstated = wav_file(2, four_frames, 40);
  const fs::path target = write_file(tmp / "elsewhere.wav", overstated);
  fs::create_symlink(target, tmp / "link.wav");
  // Opening a FIFO for reading normally blocks until a writer appears, which is the wait the fit
  // has to avoid.
  ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0600), 0);
  struct Refused {
    const char* name;
    // The link's message is the system text for ELOOP, which an open with O_NOFOLLOW reports for a
    // symbolic link. It does not mean that the links form a loop.
    std::string error;
  } refused[] = {
      {"link.wav", "fit header: open: Too many levels of symbolic links"},
      {"pipe.wav", "fit header: open: not a regular file"},
      {"missing.wav", "fit header: open: No such file or directory"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto fit = held_pipe::without_waiting(tmp / r.name, [&] { return korvelith_lib::capture::fit_partial_header(tmp / r.name); });
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error(), r.error);
  }
  // The target claims 40 bytes and holds 16, so a fit that had followed the link would have
  // changed it.
  EXPECT_EQ(read_file(target), overstated);
}

// The WAV is preferred and the archive is the fallback. With neither present the error therefore
// names audio.flac, the last one tried.
TEST(RecordingSave, SessionTracksComeFromTheWavElseTheArchive) {
  TempDir tmp;
  auto none = rec::read_session_tracks(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("read audio.flac: ")) << none.error();

  // The input is interleaved, so the frames are (32767, 0) and (0, -32767), and each track takes
  // one value from each frame.
  auto flac = korvelith_lib::flac_file::encode(std::vector<std::int16_t>{32767, 0, 0, -32767}, 2);
  ASSERT_TRUE(flac) << flac.error();
  write_file(tmp / "audio.flac", std::string(flac->begin(), flac->end()));
  auto archived = rec::read_session_tracks(tmp.path());
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->mic, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(archived->system, (std::vector<float>{0.0f, -1.0f}));

  // audio.wav, when there, is the session's audio.
  ASSERT_TRUE(rec::write_wav(tmp / "audio.wav", std::vector<float>{0.5f}, {}));
  // Both files are present now. The WAV has one mono sample and the archive two stereo frames, so
  // the sizes alone show which one was read.
  auto saved = rec::read_session_tracks(tmp.path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->mic.size(), 1u);
  EXPECT_TRUE(saved->system.empty());

  TempDir broken;
  write_file(broken / "audio.flac", "fLaC but nothing more");
  auto undecodable = rec::read_session_tracks(broken.path());
  ASSERT_FALSE(undecodable);
  // The file could be read and only its decoding failed, so the message must not look like the one
  // for a missing archive.
  EXPECT_FALSE(undecodable.error().starts_with("read audio.flac")) << undecodable.error();
}

}  // namespace
