#pragma once
// Block buffers reused by every copy and hash on a thread, so that thousands of small files
// do not each allocate and fault in fresh 4 MiB blocks.
namespace veldan::engine {

char* copy_buffer();
char* hashing_buffer();

}  // namespace veldan::engine
