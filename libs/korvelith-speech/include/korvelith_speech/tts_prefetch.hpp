#pragma once

// The model prefetch of the mlx-audio-server sidecar: the sidecar run once in its prefetch
// mode, which downloads one model into a folder and exits, under supervision, with its
// "@@progress done total" lines turned into download progress events. Whether the folder
// then holds the model is the caller's check.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvelith_core/runtime.hpp"
#include "korvelith_core/sidecar.hpp"
#include "korvelith_speech/command.hpp"
#include "korvelith_speech/progress.hpp"

namespace korvelith_speech::tts {

inline constexpr std::string_view kProgressPrefix = "@@progress ";

// Given the prefetch process's handle once, right after the spawn, to keep where the
// caller's stop or shut-down can end it.
using PrefetchReceiver = std::function<void(korvelith_core::sidecar::ChildHandle)>;

// The output-line hook of a prefetch: a line that begins with the prefix is consumed
// (true) and, when its first two pieces are unsigned decimal numbers, sent as progress of
// `job_id` (a total of 0 is unknown). Any other line is left to the supervision.
bool consume_progress_line(std::string_view line, const std::string& job_id,
                           const progress::ProgressSender& sender);

// Runs `executable` with "--prefetch --model-dir DIR --model-id ID" and `extra_args`,
// sends a first event (0 bytes, no total), and succeeds when the process exits with
// status 0. Errors: the resolver's text, "{spawn error} --prefetch", or the death report
// for "prefetch" with "before the download finished".
korvelith_core::rt::Task<std::expected<void, std::string>> run_prefetch(
    SidecarResolver resolver, std::string job_id, std::string executable, std::vector<std::string> extra_args,
    std::filesystem::path model_dir, std::string model_id, progress::ProgressSender sender,
    PrefetchReceiver receiver);

}  // namespace korvelith_speech::tts
