#pragma once
// How the process takes memory from the system.

namespace veldan::core {

// Large transient buffers (a report's text on its way to the database, a page of its rows) go
// back to the system as soon as they are freed, and the threads share few heaps: a long card
// then leaves no high-water mark behind each phase of its job. Called first thing in main.
void keep_memory_flat();

// Hands back to the system the pages that small blocks freed since, which the heap otherwise
// keeps: a phase of a large card frees a million names and rows, scattered among what lives on.
// Called when a phase of work ends.
void give_back_memory();

}  // namespace veldan::core
