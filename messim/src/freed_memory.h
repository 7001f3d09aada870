// Handing freed memory back to the system.
#pragma once

#include <cstddef>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace messim {

// Returns what freed blocks left in the allocator's free lists to the
// system, so that a connection that held much (large requests, many
// prepared statements) leaves the process as small as it was once it lets
// go. glibc keeps freed memory of its arenas for reuse; other allocators
// return large blocks themselves. It walks the heap: call it only after
// much has been let go of at once.
inline void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Bytes let go of at once past which give_back_freed_memory() is worth its walk.
inline constexpr std::size_t kGiveBackAfterBytes = 1024 * 1024;

}  // namespace messim
