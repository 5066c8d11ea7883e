#pragma once
// How the process takes memory from the system.

namespace veldan::core {

// Large transient buffers (a report's text on its way to the database, a page of its rows) go
// back to the system as soon as they are freed, and the threads share few heaps: a long card
// then leaves no high-water mark behind each phase of its job. Called first thing in main.
void keep_memory_flat();

}  // namespace veldan::core
