#pragma once

// ONNX Runtime, opened at run time: the library is found beside the executable (or, in a
// development build, where set-up staged it), so a machine without it only loses voice
// activity. Callers that run models include the C API header themselves (the build puts
// it on their include path) and call through `api()`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtStatus;
struct OrtMemoryInfo;

namespace korvelith_lib::onnx {

// The C API of the library, loaded once; "onnxruntime init: {error}" when the library
// cannot be found or opened, or offers nothing for the API version we were built with.
std::expected<const OrtApi*, std::string> api();

// The process-wide environment named "korvelith", created on first need; a failed
// creation leaves none, so a later call tries again. Errors as `api()`, or
// "onnxruntime init: {error}" for the creation itself.
std::expected<OrtEnv*, std::string> environment();

// Describes CPU memory owned by the caller, for tensors that are views over our buffers.
std::expected<const OrtMemoryInfo*, std::string> cpu_memory();

// The message of a failed call; releases the status.
std::string take_error(OrtStatus* status);

// A loaded model, released with its owner; the output names are read once at load so
// that a run can take every output by position.
class Session {
 public:
  Session(OrtSession* session, std::vector<std::string> output_names);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  OrtSession* get() const { return session_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  OrtSession* session_ = nullptr;
  std::vector<std::string> output_names_;
};

// A session from the model file's bytes: optimisation level ORT_ENABLE_LAYOUT, no
// execution provider (the CPU one runs it), default thread counts. A file longer than
// `max_bytes` is refused before a byte of it is read. Errors: "onnxruntime init: {}",
// "session builder: {}", "opt level: {}", "read {path}: {}", "load {path}: {}".
std::expected<Session, std::string> build_session(const std::filesystem::path& model, std::uint64_t max_bytes);

namespace detail {
// Opens the library at `library` and asks it for our API version; the errors of `api()`.
std::expected<const OrtApi*, std::string> open_api(const std::filesystem::path& library);
}  // namespace detail

}  // namespace korvelith_lib::onnx
