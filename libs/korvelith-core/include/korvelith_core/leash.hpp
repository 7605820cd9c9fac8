#pragma once

// Ties sidecars to the application's life: one `/bin/sh` watchdog reads a pipe whose
// write end only this process holds; every sidecar joins the watchdog's process group.
// When this process ends, however it ends, the kernel closes the pipe, the shell reads
// end of file and SIGKILLs its whole group, and every other group it was told of.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <system_error>

#include "korvelith_core/process.hpp"

namespace korvelith_core::leash {

// Makes sure a live watchdog exists and puts `command` into its process group. When no
// watchdog can be started the command is left unchanged (the line is logged). Called by
// the supervised spawn under the shared side of the spawn lock.
void attach(process::Command& command);

using Create = std::function<std::expected<process::Child, std::error_code>(const process::Command&)>;

// attach(), then creates the child with `create`. A watchdog that ends between attach()'s
// check and the creation takes its group along, and the creation fails with EPERM: then a
// fresh watchdog is started and the creation tried once more. Same caller rules as attach().
std::expected<process::Child, std::error_code> spawn(process::Command& command,
                                                     const Create& create = process::Child::spawn);

// Children that lead a process group of their own (tool servers) cannot join the
// watchdog's group; the watchdog is told their group instead and kills it too when this
// process ends. Starts a watchdog when none runs. Forget a group once it has been killed
// and before its leader is reaped, so that the watchdog never kills an id reused since.
void watch_group(pid_t pgid);
void forget_group(pid_t pgid);
// Starts a watchdog when none runs, so that a group handed to watch_group() right after
// its spawn is told at once instead of after a watchdog's start.
void ready();

// The running watchdog's process-group id (its shell's pid), if one was started.
std::optional<pid_t> watchdog_group();

}  // namespace korvelith_core::leash
