/*
 * Builds the payloads that report a job's progress and its end, and hands them to a sender. A
 * terminal payload is marked done and carries either a destination or an error; an intermediate
 * one carries byte counts.
 */
#include "korvelith_speech/progress.hpp"

#include "korvelith_core/utf8.hpp"

namespace korvelith_speech::progress {

ProgressPayload progress(std::string job_id, std::uint64_t downloaded, std::uint64_t total) {
  ProgressPayload p;
  p.job_id = std::move(job_id);
  p.downloaded_bytes = downloaded;
  // A total of 0 stands for an unknown size, so total_bytes keeps its default.
  if (total != 0) p.total_bytes = total;
  return p;
}

ProgressPayload terminal_ok(std::string job_id, const std::filesystem::path& dest) {
  ProgressPayload p;
  p.job_id = std::move(job_id);
  p.done = true;
  p.dest = korvelith_core::utf8::lossy(dest.native());
  return p;
}

ProgressPayload terminal_err(std::string job_id, std::string error) {
  ProgressPayload p;
  p.job_id = std::move(job_id);
  p.done = true;
  p.error = std::move(error);
  return p;
}

void emit(const ProgressSender& sender, ProgressPayload event) {
  // A copy of the handle: sending does not change the broadcast's identity.
  ProgressSender s = sender;
  s.send(std::move(event));
}

}  // namespace korvelith_speech::progress
