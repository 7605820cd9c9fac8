#pragma once

// Memory figures of our own processes and of the machine, in bytes, read from /proc.
// A process's memory is the larger of its resident set and its proportional footprint
// (Pss + SwapPss of /proc/PID/smaps_rollup), so memory pushed out to swap still counts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_core::procmem {

struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string name;             // the kernel's short command name
  uint64_t resident_bytes = 0;  // resident set size
};

// The system-information reader over /proc.
class SystemInfo {
 public:
  // Fails when /proc cannot be read.
  static std::expected<SystemInfo, std::string> create();

  // One process, or nothing when it does not exist (any more).
  std::optional<ProcessInfo> process(uint32_t pid) const;
  std::vector<ProcessInfo> processes() const;
  // Re-reads /proc/meminfo.
  void refresh_memory();
  uint64_t total_memory() const { return total_; }
  uint64_t available_memory() const { return available_; }

 private:
  SystemInfo() = default;
  uint64_t total_ = 0;
  uint64_t available_ = 0;
};

// Pss + SwapPss of the process, or nothing when it cannot be read.
std::optional<uint64_t> footprint_bytes(uint32_t pid);

// The larger of `fallback` (the caller's resident figure) and the process's footprint;
// `fallback` when the footprint cannot be read.
uint64_t resident_bytes(uint32_t pid, uint64_t fallback);

// MemTotal, or nothing when it cannot be read or is 0.
std::optional<uint64_t> total_system_bytes();

// Samples one process again and again (the load progress of a model server).
class ResidentSampler {
 public:
  ResidentSampler();
  // Nothing when the reader could not be made or the process is unknown.
  std::optional<uint64_t> sample(uint32_t pid) const;

 private:
  std::optional<SystemInfo> reader_;
};

}  // namespace korvelith_core::procmem
