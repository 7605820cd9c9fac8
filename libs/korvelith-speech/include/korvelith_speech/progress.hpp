#pragma once

// Progress events of speech model downloads, on the same broadcast as model-file
// downloads. Job ids are "stt:granite" and "tts:" followed by the engine id.

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvelith_core/hf/download.hpp"

namespace korvelith_speech::progress {

using korvelith_core::hf::ProgressPayload;
using korvelith_core::hf::ProgressSender;

// A running job; a total of 0 is an unknown total.
ProgressPayload progress(std::string job_id, std::uint64_t downloaded, std::uint64_t total);
// The end of a job that finished, with its folder.
ProgressPayload terminal_ok(std::string job_id, const std::filesystem::path& dest);
// The end of a job that failed.
ProgressPayload terminal_err(std::string job_id, std::string error);
// Sends; with nobody listening the event is dropped.
void emit(const ProgressSender& sender, ProgressPayload event);

}  // namespace korvelith_speech::progress
