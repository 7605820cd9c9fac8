#pragma once

// Why the agent could not open, start a run or delete a session, and what queuing an
// approval gave.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "korvelith_agent/state/approvals.hpp"

namespace korvelith_agent::agent {

// Why opening failed: the folder is locked by another holder, or any other fault.
struct OpenError {
  enum class Kind { Locked, Other } kind = Kind::Other;
  std::filesystem::path lock_path;  // for Locked
  std::string message;              // for Other

  static OpenError locked(std::filesystem::path path) { return {Kind::Locked, std::move(path), {}}; }
  static OpenError other(std::string message) { return {Kind::Other, {}, std::move(message)}; }
  std::string text() const;
};

// Why a run could not start.
struct SubmitError {
  enum class Kind { Busy, Failed } kind = Kind::Failed;
  std::string message;  // for Failed

  static SubmitError busy() { return {Kind::Busy, {}}; }
  // "a run is already in progress on this session", or the message.
  std::string text() const;
};

// Why a session could not be deleted.
struct DeleteSessionError {
  enum class Kind { Main, NotFound, Running, Pending, Other } kind = Kind::Other;
  size_t pending = 0;   // for Pending
  std::string message;  // for Other

  // "the main thread can't be deleted", "no such session", "a run is in progress on this
  // session", "{n} approval(s) are waiting on this session", or the message.
  std::string text() const;
};

// An approval the run asked for: new, the identical call already waiting, or the
// identical call whose decision was cut short (it may have run; nothing was queued).
struct QueuedApproval {
  approvals::PendingApproval approval;
  bool already_pending = false;
  bool outcome_unknown = false;
};

}  // namespace korvelith_agent::agent
