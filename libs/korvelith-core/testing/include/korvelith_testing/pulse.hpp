#pragma once

// A PulseAudio server of the test's own, on a private socket in a temporary folder: a
// null sink "spk" (48 kHz stereo float) as the default output, and a pipe source "mic"
// fed from a FIFO as the default input. PULSE_SERVER points at it while it lives, so the
// code under test and the PulseAudio tools it runs find it and nothing else.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvelith_core/process.hpp"
#include "korvelith_testing/command.hpp"
#include "korvelith_testing/testing.hpp"

namespace korvelith_testing {

class PulseTestServer {
 public:
  struct Options {
    // The microphone's format: interleaved 32-bit floats at this rate and channel count.
    std::uint32_t mic_rate = 48000;
    std::uint32_t mic_channels = 2;
  };

  // Starts the server and waits (generously) until it accepts clients.
  PulseTestServer();
  explicit PulseTestServer(Options options);
  // Stops the server and restores PULSE_SERVER.
  ~PulseTestServer();
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // False when the server could not be started or never listened; its log says why.
  bool ready() const { return ready_; }
  std::string log() const;
  // "unix:…", as PULSE_SERVER takes it.
  const std::string& address() const { return address_; }

  // Writes interleaved samples into the microphone; they reach its recorders at once
  // (a pipe source has no clock). False when nothing reads the FIFO (the source is gone).
  bool feed_mic(std::span<const float> samples) const;

  // Runs a PulseAudio tool (pactl, pacat, …) against this server.
  CommandRun tool(const std::string& program, const std::vector<std::string>& args) const;

  // The processes of its recording streams, as `pactl list source-outputs` names them.
  std::vector<int> recording_pids() const;

  // Stops and continues the server: a stalled server keeps its clients' connections
  // open and answers nothing.
  void pause();
  void resume();

  // Kills the server at once, as a crash would.
  void kill();

 private:
  TempDir dir_;
  std::string address_;
  std::optional<ScopedEnv> env_;
  std::optional<korvelith_core::process::Child> daemon_;
  bool ready_ = false;
};

// Another program recording from the default microphone (`parecord --raw`, its output
// thrown away), as a call application would; killed when dropped or ended.
class PulseRecorder {
 public:
  PulseRecorder();
  int pid() const { return child_ ? child_->pid() : -1; }
  bool running() const { return child_.has_value(); }
  void end() { child_.reset(); }

 private:
  std::optional<korvelith_core::process::Child> child_;
};

}  // namespace korvelith_testing
