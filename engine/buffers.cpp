#include "engine/buffers.hpp"

#include <sys/mman.h>

#include <memory>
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
    void release_pages() const noexcept { ::madvise(data_, BLOCK_SIZE, MADV_DONTNEED); }

private:
    char* data_ = nullptr;
};

thread_local std::unique_ptr<MappedBlock> copy_block;
thread_local std::unique_ptr<MappedBlock> hashing_block;

char* block_of(std::unique_ptr<MappedBlock>& block) {
    if (!block) block = std::make_unique<MappedBlock>();
    return block->data();
}

}  // namespace

char* copy_buffer() { return block_of(copy_block); }

char* hashing_buffer() { return block_of(hashing_block); }

void release_buffer_pages() noexcept {
    if (copy_block) copy_block->release_pages();
    if (hashing_block) hashing_block->release_pages();
}

}  // namespace veldan::engine
