#include "core/memory.hpp"

#include <malloc.h>

namespace veldan::core {

namespace {

// Buffers from this size on are mapped on their own and unmapped when freed. Setting it also
// stops glibc from raising it after each large free, which would keep the next ones in the heap.
constexpr int MAPPED_FROM = 256 * 1024;
// Every thread that allocates would otherwise get a heap of its own, each keeping its peak.
constexpr int HEAPS = 2;

}  // namespace

void keep_memory_flat() {
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM);
    mallopt(M_ARENA_MAX, HEAPS);
}

void give_back_memory() { malloc_trim(0); }

}  // namespace veldan::core
