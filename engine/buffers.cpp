#include "engine/buffers.hpp"

#include <sys/mman.h>

#include <new>

#include "engine/config.hpp"

namespace veldan::engine {
namespace {

// Blocks are mapped straight from the system and returned to it when their thread ends. From
// the heap, each short-lived writer thread's freed block would stay cached in its own arena, and
// a long run over many small files would hold on to a growing pile of them.
class MappedBlock {
public:
    MappedBlock() {
        void* memory = ::mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(memory);
    }
    ~MappedBlock() { ::munmap(data_, BLOCK_SIZE); }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
    char* data() const { return data_; }

private:
    char* data_ = nullptr;
};

}  // namespace

char* copy_buffer() {
    thread_local MappedBlock block;
    return block.data();
}

char* hashing_buffer() {
    thread_local MappedBlock block;
    return block.data();
}

}  // namespace veldan::engine
