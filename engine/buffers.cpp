#include "engine/buffers.hpp"

#include <memory>

#include "engine/config.hpp"

namespace veldan::engine {
namespace {

char* thread_buffer(std::unique_ptr<char[]>& slot) {
    if (!slot) slot.reset(new char[BLOCK_SIZE]);
    return slot.get();
}

}  // namespace

char* copy_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    return thread_buffer(buffer);
}

char* hashing_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    return thread_buffer(buffer);
}

}  // namespace veldan::engine
