#pragma once

// The calls that hand a partial file to the disk while the download goes on: a range of it
// to start writing out, and the whole of it to make durable. Tests put stand-ins here to
// play a file system that does not support the first or a disk that fails the second.

#include <sys/types.h>

namespace korvelith_core::hf::detail {

using SyncRangeFn = int (*)(int fd, off_t offset, off_t nbytes, unsigned int flags);

extern SyncRangeFn sync_range;

using FlushFn = int (*)(int fd);

extern FlushFn flush_file;

}  // namespace korvelith_core::hf::detail
