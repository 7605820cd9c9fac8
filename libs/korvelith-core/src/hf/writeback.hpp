#pragma once

// The call that hands a range of a partial file to the disk while the download goes on.
// Tests put a stand-in here to play a file system that does not support it.

#include <sys/types.h>

namespace korvelith_core::hf::detail {

using SyncRangeFn = int (*)(int fd, off_t offset, off_t nbytes, unsigned int flags);

extern SyncRangeFn sync_range;

}  // namespace korvelith_core::hf::detail
