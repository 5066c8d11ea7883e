#pragma once
// Stores operation events from a thread of its own, so that the threads that report them (an
// engine's, mostly: several per copied file) never wait for the disk.
//
// Every access to the database goes through the one connection the writer keeps, in the order
// callers reach it, and each transaction first stores the events queued before it. So a record
// saved after some events is never visible ahead of them, and a reader sees every event queued
// before its call. Events queued and not yet written are what a crash can lose: a burst is
// gathered for a few milliseconds at most.
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workflow/sqlite.hpp"

namespace veldan::workflow {

// One event waiting to be stored, its texts ready for the columns.
struct PendingEvent {
    std::string job_id;
    std::string at;
    std::string level;
    std::string message;
    std::string file;
    std::string destination;
    std::string payload_json;
};

class EventWriter {
public:
    // Opens its connection to an existing database and starts the writer thread.
    explicit EventWriter(const std::filesystem::path& database);
    // Stops the thread, stores what is still queued and empties the write-ahead log, unless
    // another connection still reads from it.
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Queues the event and returns at once. When an earlier write failed, the event is still
    // queued (the writer tries again) and that failure is thrown here, once.
    void append(PendingEvent event);
    // One transaction on the writer's connection: the queued events, then `work`. Committed
    // when the work returns; when anything fails it is rolled back, the events stay queued and
    // the failure goes on to the caller.
    void run(Sync sync, const std::function<void(Session&)>& work);
    // Stores every event queued before the call.
    void flush();

private:
    void loop();
    // Stores up to `limit` queued events in one transaction; false when none was queued.
    bool write_queued(std::size_t limit);
    std::vector<PendingEvent> take(std::size_t limit);
    void put_back(std::vector<PendingEvent>& events);
    void insert(const std::vector<PendingEvent>& events);

    // Taken before queue_mutex_ whenever both are held.
    std::mutex session_mutex_;
    Session session_;
    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::deque<PendingEvent> queued_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace veldan::workflow
