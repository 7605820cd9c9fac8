/*
 * Checks memory figures for a live process, a reaped one and the whole machine. The test process
 * measures itself and compares the results with what the kernel reports or with memory it has
 * touched; a reaped child supplies a pid without a process.
 */
#include "korvelith_core/procmem.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace procmem = korvelith_core::procmem;

namespace {

// The pid of a child that has exited and been reaped.
uint32_t reaped_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent, which would
  // otherwise run or be written twice.
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return static_cast<uint32_t>(pid);
}

}  // namespace

TEST(Procmem, ResidentBytesIsTheLargerOfFootprintAndFallback) {
  // Touch some memory so that our footprint is well above zero.
  std::vector<char> block(32 << 20, 1);
  uint32_t self = static_cast<uint32_t>(::getpid());
  auto fp = procmem::footprint_bytes(self);
  ASSERT_TRUE(fp.has_value());
  // Half of the 32 MiB block, which leaves room for pages that are not resident.
  EXPECT_GT(*fp, 16ull << 20);
  EXPECT_GE(procmem::resident_bytes(self, 0), 16ull << 20);
  // 2^50 exceeds the real footprint, so the fallback wins.
  EXPECT_EQ(procmem::resident_bytes(self, 1ull << 50), 1ull << 50);
  // Reading the block here keeps it in use until after the measurements.
  EXPECT_EQ(block[12345], 1);

  uint32_t gone = reaped_pid();
  EXPECT_EQ(procmem::resident_bytes(gone, 0), 0u);
  // Without a process to measure, the fallback is returned unchanged.
  EXPECT_EQ(procmem::resident_bytes(gone, 4242), 4242u);
  EXPECT_EQ(procmem::resident_bytes(0, 7), 7u);
}

TEST(Procmem, ReaderKnowsOurProcessAndTheMachine) {
  auto reader = procmem::SystemInfo::create();
  ASSERT_TRUE(reader.has_value());
  auto self = reader->process(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, static_cast<uint32_t>(::getppid()));
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  // The name is compared with comm because the kernel shortens long names there.
  EXPECT_EQ(self->name, name);
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_FALSE(reader->process(reaped_pid()).has_value());

  auto total = procmem::total_system_bytes();
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GT(reader->available_memory(), 0u);
  EXPECT_LE(reader->available_memory(), *total);

  procmem::ResidentSampler sampler;
  auto sample = sampler.sample(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(sample.has_value());
  // The two readings are taken at different moments, so half is accepted.
  EXPECT_GE(*sample, self->resident_bytes / 2);
  EXPECT_FALSE(sampler.sample(reaped_pid()).has_value());
}
