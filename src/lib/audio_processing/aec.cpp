/*
 * Removes the echo of system audio from a microphone signal with WebRTC's audio processing module,
 * on mono 16 kHz float frames. A stream is set up once, then takes the two sides alternately: the
 * played audio goes in through render, and the microphone frame that may hold its echo goes in
 * through capture. Both write their result back over the caller's frame. The whole-buffer function
 * at the end drives the same two calls over padded copies and cuts the result back to the
 * microphone's length.
 */
#include "korvelith_lib/audio_processing/aec.hpp"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <mutex>

namespace korvelith_lib::aec {

namespace {

// StreamConfig counts 10 ms per frame, so this rate makes each frame 160 samples.
constexpr int kRate = 16000;

// A code without a case keeps its number in the text, so -100 reads "error -100".
std::string describe(int code) {
  switch (code) {
    case webrtc::AudioProcessing::kUnspecifiedError: return "unspecified error";
    case webrtc::AudioProcessing::kCreationFailedError: return "creation failed";
    case webrtc::AudioProcessing::kUnsupportedComponentError: return "unsupported component";
    case webrtc::AudioProcessing::kUnsupportedFunctionError: return "unsupported function";
    case webrtc::AudioProcessing::kNullPointerError: return "null pointer";
    case webrtc::AudioProcessing::kBadParameterError: return "bad parameter";
    case webrtc::AudioProcessing::kBadSampleRateError: return "bad sample rate";
    case webrtc::AudioProcessing::kBadDataLengthError: return "bad data length";
    case webrtc::AudioProcessing::kBadNumberChannelsError: return "bad number of channels";
    case webrtc::AudioProcessing::kFileError: return "file error";
    case webrtc::AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
    case webrtc::AudioProcessing::kNotEnabledError: return "not enabled";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

// The one StreamConfig describes input and output of both directions, so its num_frames is the
// frame size for render and capture alike.
struct StreamingAec::Impl {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{kRate, 1};
};

std::expected<StreamingAec, std::string> StreamingAec::create() {
  // The library logs every creation and delay change to standard error by default.
  static std::once_flag quiet;
  // The log setting holds for the whole process, so it is made once however many streams are
  // created.
  std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });

  webrtc::AudioProcessing::Config config;
  // The echo canceller is the one stage switched on; the gain, noise and filter stages below stay
  // off so that they don't alter the signal too.
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  // Left on, this would bring in the high-pass filter with the full canceller even though
  // high_pass_filter is disabled below.
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.high_pass_filter.enabled = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  auto impl = std::make_unique<Impl>();
  impl->apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  if (!impl->apm) return std::unexpected("aec init: " + describe(webrtc::AudioProcessing::kCreationFailedError));
  // The four entries are capture input, capture output, reverse input and reverse output. Being
  // equal, they let a frame be processed in place with no change of rate or channels.
  const webrtc::ProcessingConfig streams{{impl->stream, impl->stream, impl->stream, impl->stream}};
  if (const int code = impl->apm->Initialize(streams); code != webrtc::AudioProcessing::kNoError)
    return std::unexpected("aec init: " + describe(code));
  // Read before the return, because moving impl into the constructor leaves it null.
  const auto frame = static_cast<std::size_t>(impl->stream.num_frames());
  return StreamingAec(std::move(impl), frame);
}

StreamingAec::StreamingAec(std::unique_ptr<Impl> impl, std::size_t frame_size)
    : impl_(std::move(impl)), frame_size_(frame_size) {}
// The moves and the destructor are defaulted here, where Impl is complete, since unique_ptr needs
// the full type to delete it. A moved-from stream has no Impl and must not be given frames until
// it is assigned again.
StreamingAec::StreamingAec(StreamingAec&&) noexcept = default;
StreamingAec& StreamingAec::operator=(StreamingAec&&) noexcept = default;
StreamingAec::~StreamingAec() = default;

// Takes exactly one frame of frame_size_ samples. The same array is source and destination, so the
// caller's far-end samples are overwritten as well.
std::expected<void, std::string> StreamingAec::render(std::span<float> frame) {
  if (frame.size() != frame_size_) return std::unexpected(describe(webrtc::AudioProcessing::kBadDataLengthError));
  float* channels[1] = {frame.data()};
  if (const int code = impl_->apm->ProcessReverseStream(channels, impl_->stream, impl_->stream, channels))
    return std::unexpected(describe(code));
  return {};
}

std::expected<void, std::string> StreamingAec::capture(std::span<float> frame) {
  if (frame.size() != frame_size_) return std::unexpected(describe(webrtc::AudioProcessing::kBadDataLengthError));
  float* channels[1] = {frame.data()};
  if (const int code = impl_->apm->ProcessStream(channels, impl_->stream, impl_->stream, channels))
    return std::unexpected(describe(code));
  return {};
}

std::expected<std::vector<float>, std::string> aec3_clean(std::span<const float> mic, std::span<const float> system) {
  // With no system audio there is no echo to remove, so the microphone signal comes back
  // unchanged.
  if (mic.empty() || system.empty()) return std::vector<float>(mic.begin(), mic.end());
  auto aec = StreamingAec::create();
  if (!aec) return std::unexpected(aec.error());
  const std::size_t f = aec->frame_size();
  const std::size_t longest = std::max(mic.size(), system.size());
  // Rounds up to whole frames: with f = 160, 400 microphone and 250 system samples give (400 +
  // 159) / 160 * 160 = 480, which is three frames.
  const std::size_t length = (longest + f - 1) / f * f;
  std::vector<float> near(mic.begin(), mic.end());
  // A copy is needed because render writes into its frame and the input is const.
  std::vector<float> far(system.begin(), system.end());
  near.resize(length, 0.0f);
  far.resize(length, 0.0f);
  for (std::size_t at = 0; at < length; at += f) {
    // The far-end frame goes first, so that the canceller already knows what was played when the
    // microphone frame of the same moment arrives.
    if (auto r = aec->render(std::span(far).subspan(at, f)); !r) return std::unexpected("aec render frame: " + r.error());
    if (auto c = aec->capture(std::span(near).subspan(at, f)); !c)
      return std::unexpected("aec capture frame: " + c.error());
  }
  // Cuts off the zero padding, and the extra frames when the system audio was the longer one.
  near.resize(mic.size());
  return near;
}

}  // namespace korvelith_lib::aec
