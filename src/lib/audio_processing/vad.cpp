/*
 * Finds speech in audio with the Silero model, run through the onnx wrappers. Samples go through
 * the model one window at a time, and each window yields a probability; for a whole buffer these
 * are then turned into padded spans in milliseconds. The session lives in the shared VadState, is
 * built on first use and is used under its lock. The model's memory between windows belongs to
 * each VadStream, so a stream's windows must be given in order. The rest locates the model file
 * and reports its status to the dispatcher.
 */
#include "korvelith_lib/audio_processing/vad.hpp"

#include <algorithm>
#include <system_error>

#include <onnxruntime_c_api.h>

#include "korvelith_core/hf.hpp"
#include "korvelith_core/paths.hpp"
#include "korvelith_core/runtime.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_lib/core/app_state.hpp"
#include "korvelith_lib/ipc/dispatcher.hpp"

namespace korvelith_lib::vad {

namespace fs = std::filesystem;

namespace {

// The time one probability stands for, so index 10 starts at 320 ms. It has to agree with kWindow,
// the number of samples in a window.
constexpr std::int64_t kWindowMs = 32;
// Compared as floats, so that a probability of exactly 0.6 or 0.45 falls where it says.
constexpr float kSpeechFrom = 0.6f;
// The gap up to kSpeechFrom keeps a wavering value from switching the state: 0.5 neither starts
// speech nor counts as silence.
constexpr float kSilenceBelow = 0.45f;
// Reached in steps of 32 ms: after the first quiet window the distances are 32, 64, 96 and 128, so
// the fifth quiet window closes the span.
constexpr std::int64_t kSilenceHoldMs = 100;
constexpr std::int64_t kMinSpanMs = 250;
constexpr std::int64_t kPadMs = 30;

struct ValueDeleter {
  void operator()(OrtValue* v) const {
    // A value exists only if the library was loaded, so the API can be dereferenced here.
    if (v) (*onnx::api())->ReleaseValue(v);
  }
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

struct FloatOutput {
  const float* data = nullptr;
  std::size_t len = 0;
};

// Gives a view into the tensor, not a copy: the pointer holds only as long as the OrtValue does.
std::expected<FloatOutput, std::string> floats_of(const OrtApi* ort, OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* st = ort->GetTensorTypeAndShape(value, &info)) return std::unexpected(onnx::take_error(st));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t len = 0;
  OrtStatus* st = ort->GetTensorElementType(info, &type);
  if (!st) st = ort->GetTensorShapeElementCount(info, &len);
  // Released before st is looked at, so it is freed on success and on failure.
  ort->ReleaseTensorTypeAndShapeInfo(info);
  if (st) return std::unexpected(onnx::take_error(st));
  // Must come before the cast below, which would read any other element type as floats.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected(std::string("the tensor does not hold 32-bit floats"));
  void* data = nullptr;
  if (OrtStatus* s = ort->GetTensorMutableData(value, &data)) return std::unexpected(onnx::take_error(s));
  return FloatOutput{static_cast<const float*>(data), len};
}

}  // namespace

korvelith_core::json::OrderedJson to_json(const VadModelStatus& status) {
  korvelith_core::json::OrderedJson j;
  j["repo"] = status.repo;
  j["file"] = status.file;
  j["path"] = status.path;
  j["size_bytes"] = status.size_bytes;
  j["downloaded"] = status.downloaded;
  return j;
}

std::shared_ptr<VadState> new_state() { return std::make_shared<VadState>(); }

void install_state(AppState& app) { app.manage(new_state()); }

// A missing file is no error: the path is still given, and downloaded is false. It fails only when
// no path can be worked out.
std::expected<VadModelStatus, std::string> model_status() {
  auto path = model_path();
  if (!path) return std::unexpected(path.error());
  return VadModelStatus{kModelRepo, kModelFile, korvelith_core::utf8::lossy(path->native()), kModelSizeBytes,
                        model_present()};
}

namespace {

using Json = korvelith_core::json::OrderedJson;

// The model's folder is resolved and the file looked at on the blocking pool.
korvelith_core::rt::Task<std::expected<Json, std::string>> vad_status(ipc::Call&) {
  auto job = korvelith_core::rt::off_runtime_expected(model_status);
  auto status = co_await std::move(job);
  if (!status) co_return std::unexpected(status.error());
  co_return to_json(*status);
}

}  // namespace

void install_vad_commands(ipc::Dispatcher& dispatcher, AppState&) { dispatcher.handle("vad_status", vad_status); }

std::expected<fs::path, std::string> model_path() {
  auto path = korvelith_core::paths::dest_path(kModelRepo, kModelFile);
  if (!path) return std::unexpected(korvelith_core::hf::HfError::from(path.error()).message());
  return *path;
}

bool model_present() {
  auto path = model_path();
  if (!path) return false;
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  // When file_size fails, ec is set and the size is meaningless, so ec is tested first. The lower
  // bound makes a file that was only partly written count as absent.
  return !ec && size >= 1500000 && size <= kModelMaxBytes;
}

// Takes session_lock and gives it back before returning, so callers take the lock themselves
// afterwards and look at the session once more.
std::expected<void, std::string> ensure_loaded(VadState& state) {
  auto path = model_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const std::string missing = "silero vad model not downloaded";
  // Comes before the look at state.session, so a model file that has disappeared is reported even
  // when a session is already loaded.
  if (!fs::is_regular_file(*path, ec)) return std::unexpected(missing);
  // Built under the lock, so two first users never build two sessions.
  std::lock_guard lock(state.session_lock);
  if (state.session) return {};
  if (const auto size = fs::file_size(*path, ec); ec || size > kModelMaxBytes) return std::unexpected(missing);
  // If this fails, state.session stays empty and the next call tries again.
  auto session = onnx::build_session(*path, kModelMaxBytes);
  if (!session) return std::unexpected(session.error());
  state.session.emplace(std::move(*session));
  return {};
}

std::expected<void, std::string> validate_state_len(std::size_t len) {
  // 256 is the state shape 2 x 1 x 128 multiplied out; a state dimension of 64 gives 2 x 1 x 64 =
  // 128, which gets its own message below.
  if (len == 256) return {};
  if (len == 128) {
    return std::unexpected(std::string(
        "silero v4 model detected (state dim 64); expected v5 (128) — re-download deepghs/silero-vad-onnx"));
  }
  return std::unexpected("unexpected silero state length " + std::to_string(len) + "; expected 256");
}

// Takes one probability per window. Ten windows at 0.9 and then five at 0.1: speech starts at 0,
// silence at 320, and at 448 the silence has lasted 128 ms, so the raw span is 0 to 320. It is
// longer than kMinSpanMs and comes out as 0 to 350 after padding.
std::vector<SpeechSpan> spans_from_probabilities(std::span<const float> probabilities) {
  std::vector<SpeechSpan> raw;
  bool in_speech = false;
  std::int64_t start = 0;
  std::int64_t silence = -1;  // the start of the current silence run; -1: none
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const std::int64_t t = static_cast<std::int64_t>(i) * kWindowMs;
    const float p = probabilities[i];
    if (p >= kSpeechFrom) {
      if (!in_speech) start = t;
      in_speech = true;
      // A loud window cancels a silence that was running, so short pauses stay inside the span.
      silence = -1;
    } else if (p < kSilenceBelow && in_speech) {
      if (silence < 0) silence = t;
      if (t - silence >= kSilenceHoldMs) {
        // The span ends where the silence began, not where it was long enough to be noticed.
        raw.push_back({start, silence});
        in_speech = false;
        silence = -1;
      }
    }
  }
  // Speech still open at the end runs to the end of the last window, together with any silence too
  // short to have closed it.
  if (in_speech) raw.push_back({start, static_cast<std::int64_t>(probabilities.size()) * kWindowMs});

  std::vector<SpeechSpan> merged;
  for (const SpeechSpan& s : raw) {
    // Measured before padding: seven windows make 224 ms and are dropped, eight make 256 ms and
    // are kept.
    if (s.end_ms - s.start_ms < kMinSpanMs) continue;
    // The start is held at 0, but the end is not limited, so it may lie beyond the last sample.
    SpeechSpan padded{std::max<std::int64_t>(0, s.start_ms - kPadMs), s.end_ms + kPadMs};
    if (!merged.empty() && padded.start_ms <= merged.back().end_ms) {
      merged.back().end_ms = std::max(merged.back().end_ms, padded.end_ms);
    } else {
      merged.push_back(padded);
    }
  }
  return merged;
}

std::expected<std::vector<SpeechSpan>, std::string> detect_speech(VadState& state, std::span<const float> samples) {
  if (auto loaded = ensure_loaded(state); !loaded) return std::unexpected(loaded.error());
  std::vector<float> probabilities;
  // The extra one leaves room for a last window that is not full.
  probabilities.reserve(samples.size() / kWindow + 1);
  {
    // Held for the whole buffer, so other users of the session wait until every window is done.
    std::lock_guard lock(state.session_lock);
    if (!state.session) return std::unexpected(std::string("vad session missing"));
    // A fresh stream for each call, so nothing from earlier audio influences the result.
    VadStream stream;
    for (std::size_t at = 0; at < samples.size(); at += kWindow) {
      auto p = stream.step(*state.session, samples.subspan(at, std::min(kWindow, samples.size() - at)));
      if (!p) return std::unexpected(p.error());
      probabilities.push_back(*p);
    }
  }
  return spans_from_probabilities(probabilities);
}

VadStream::VadStream() = default;

// Handles one window per call and holds the lock for that window only, so several streams can take
// turns on one session. Samples beyond kWindow are ignored, so longer input must be split by the
// caller.
std::expected<float, std::string> VadStream::push(VadState& state, std::span<const float> samples) {
  if (auto loaded = ensure_loaded(state); !loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(state.session_lock);
  if (!state.session) return std::unexpected(std::string("vad session missing"));
  return step(*state.session, samples);
}

// Doesn't lock anything itself: both callers hold session_lock while it uses the session.
std::expected<float, std::string> VadStream::step(const onnx::Session& session, std::span<const float> samples) {
  auto ort_or = onnx::api();
  if (!ort_or) return std::unexpected(ort_or.error());
  const OrtApi* ort = *ort_or;
  auto memory = onnx::cpu_memory();
  if (!memory) return std::unexpected("vad input: " + memory.error());

  const std::size_t n = std::min(samples.size(), kWindow);
  // The row is the end of the previous window, then the new samples, then zeros. The zeros must be
  // written each time, or a short window would be followed by samples from an earlier one.
  std::copy(context_.begin(), context_.end(), input_row_.begin());
  std::copy_n(samples.begin(), n, input_row_.begin() + context_.size());
  std::fill(input_row_.begin() + context_.size() + n, input_row_.end(), 0.0f);

  // Views over the stream's own buffers: nothing is copied into the tensors.
  auto tensor = [&](void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                    ONNXTensorElementDataType type) -> std::expected<Value, std::string> {
    OrtValue* v = nullptr;
    if (OrtStatus* st = ort->CreateTensorWithDataAsOrtValue(*memory, data, bytes, shape.data(), shape.size(), type, &v)) {
      return std::unexpected(onnx::take_error(st));
    }
    return Value(v);
  };
  static constexpr std::int64_t kInputShape[] = {1, 576};
  static constexpr std::int64_t kStateShape[] = {2, 1, 128};
  auto input = tensor(input_row_.data(), sizeof input_row_, kInputShape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!input) return std::unexpected("vad input: " + input.error());
  auto state = tensor(recurrent_.data(), sizeof recurrent_, kStateShape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!state) return std::unexpected("vad state: " + state.error());
  // A scalar: rank 0, so no dimension is read from the (non-null) shape.
  auto sr = tensor(&sample_rate_, sizeof sample_rate_, std::span(kInputShape, 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!sr) return std::unexpected("vad sr: " + sr.error());

  const char* input_names[] = {"input", "state", "sr"};
  // The order must match input_names, since Run pairs names and values by position.
  const OrtValue* inputs[] = {input->get(), state->get(), sr->get()};
  const auto& names = session.output_names();
  std::vector<const char*> output_names;
  output_names.reserve(names.size());
  for (const auto& name : names) output_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the output tensors itself.
  std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
  if (OrtStatus* st = ort->Run(session.get(), nullptr, input_names, inputs, 3, output_names.data(),
                               output_names.size(), raw_outputs.data())) {
    return std::unexpected("vad run: " + onnx::take_error(st));
  }
  std::vector<Value> outputs;
  outputs.reserve(raw_outputs.size());
  // Wrapped at once, so the outputs are released on each return below. They also have to live to
  // the end of the function, because the two results point into them.
  for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
  if (outputs.size() < 2) {
    return std::unexpected("vad model returned " + std::to_string(outputs.size()) +
                           " output(s), expected 2 — wrong or corrupt model file");
  }

  auto probability = floats_of(ort, outputs[0].get());
  if (!probability) return std::unexpected("vad output extract: " + probability.error());
  auto next_state = floats_of(ort, outputs[1].get());
  if (!next_state) return std::unexpected("vad stateN extract: " + next_state.error());
  // Checked once per stream; the stored state must still be 256 values on every window.
  if (!state_validated_ || next_state->len != recurrent_.size()) {
    if (auto ok = validate_state_len(next_state->len); !ok) return std::unexpected(ok.error());
  }

  // The stream's memory is changed only after all checks have passed, so a failed call leaves
  // recurrent_ and context_ as they were.
  state_validated_ = true;
  std::copy_n(next_state->data, recurrent_.size(), recurrent_.begin());
  // Keeps the newest real samples for the next window, without the zero padding.
  if (n >= context_.size()) {
    std::copy_n(samples.begin() + (n - context_.size()), context_.size(), context_.begin());
  } else {
    std::fill(context_.begin(), context_.end(), 0.0f);
    // A window shorter than the context is set against its end: ten samples fill the last ten
    // places, with zeros before them.
    std::copy_n(samples.begin(), n, context_.end() - n);
  }
  // An empty output tensor counts as probability 0, which is silence.
  return probability->len ? probability->data[0] : 0.0f;
}

}  // namespace korvelith_lib::vad
