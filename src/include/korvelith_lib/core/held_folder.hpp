#pragma once

// Folders of the owner's speech in the shared temporary folder (dictation takes, voice chat
// turns, a recording's transcription windows). Each is held with an exclusive `flock` on
// its own descriptor for as long as it is in use, so a process that died leaves a folder
// whose lock anyone can take: start-up removes those of ours and nothing else.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvelith_lib::held_folder {

// The two kinds of speech folder, as their names begin.
inline constexpr std::string_view kDictationPrefix = "korvelith-dictation-";
inline constexpr std::string_view kRecordingPrefix = "korvelith-recording-";

class HeldFolder {
 public:
  // A new folder `name` in the temporary folder, the owner's alone (0700), locked.
  // "tempdir: …" on failure.
  static std::expected<HeldFolder, std::string> make(std::string_view name);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&&) = delete;
  // Lets the lock go; the folder stays for the caller's removal or the next start-up.
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and what is in it, still holding the lock; "…" on failure.
  std::expected<void, std::string> remove();

 private:
  HeldFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes the folders in `tmp` whose names begin with one of `prefixes`, that are real
// folders of this user, and whose lock can be taken now; returns how many went. Another
// user's folder, a link and a folder a running process holds are left alone.
std::size_t sweep(const std::filesystem::path& tmp, std::span<const std::string_view> prefixes);

// The sweep of the two speech kinds in the temporary folder, on the blocking pool.
void sweep_at_startup();

}  // namespace korvelith_lib::held_folder
