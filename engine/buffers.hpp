#pragma once
// Block buffers reused by every copy and hash on a thread, so that thousands of small files
// do not each allocate and fault in fresh 4 MiB blocks.
#include <cstdint>

namespace veldan::engine {

char* copy_buffer();
char* hashing_buffer();
// Gives the pages of this thread's blocks back to the system; the blocks stay usable and
// are faulted in again on their next use. A long-lived thread that met one large file
// would otherwise keep whole blocks resident for the rest of the run.
void release_buffer_pages() noexcept;
// A long-lived thread that handled a file larger than this gives its blocks' pages back after it.
inline constexpr std::uint64_t KEEP_PAGES_UP_TO = 256 << 10;

}  // namespace veldan::engine
