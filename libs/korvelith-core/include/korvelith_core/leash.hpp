#pragma once

// Ties sidecars to the application's life: one `/bin/sh` watchdog reads a pipe whose
// write end only this process holds; every sidecar joins the watchdog's process group.
// When this process ends, however it ends, the kernel closes the pipe, the shell reads
// end of file and SIGKILLs its whole group.

#include <sys/types.h>

#include <optional>

#include "korvelith_core/process.hpp"

namespace korvelith_core::leash {

// Makes sure a live watchdog exists and puts `command` into its process group. When no
// watchdog can be started the command is left unchanged (the line is logged). Called by
// the supervised spawn under the shared side of the spawn lock.
void attach(process::Command& command);

// The running watchdog's process-group id (its shell's pid), if one was started.
std::optional<pid_t> watchdog_group();

}  // namespace korvelith_core::leash
