#include "workflow/event_writer.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <pthread.h>
#include <utility>

namespace veldan::workflow {

namespace {

constexpr std::string_view INSERT_EVENT =
    "INSERT INTO events (operation_id, at, level, message, file, destination, payload_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Long enough to gather a burst of events into one transaction, short enough that a crash
// loses only the last moment of progress.
constexpr auto GATHER = std::chrono::milliseconds(25);
// Keeps each transaction small, so that a reader or a state change waits little for it.
constexpr std::size_t BATCH = 512;
constexpr std::size_t ALL = static_cast<std::size_t>(-1);

}  // namespace

EventWriter::EventWriter(const std::filesystem::path& database) : session_(database) {
    thread_ = std::thread([this] { loop(); });
}

EventWriter::~EventWriter() {
    {
        std::lock_guard guard(queue_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    try {
        flush();
        // The next start then opens the database without reading a log back first.
        std::lock_guard session_guard(session_mutex_);
        session_.empty_log();
    } catch (const std::exception&) {
        // Closing cannot report it; every state change before this point was already stored
        // with the events that preceded it, and a log left behind is read back next time.
    }
}

void EventWriter::append(PendingEvent event) {
    std::exception_ptr failure;
    {
        std::lock_guard guard(queue_mutex_);
        queued_.push_back(std::move(event));
        std::swap(failure, failure_);
        // The writer waits for a first event, then for a full batch or the end of the gathering.
        if (queued_.size() != 1 && queued_.size() != BATCH && !failure) return;
    }
    wake_.notify_one();
    if (failure) std::rethrow_exception(failure);
}

void EventWriter::run(Sync sync, const std::function<void(Session&)>& work) {
    std::lock_guard session_guard(session_mutex_);
    auto events = take(ALL);
    try {
        session_.begin(sync);
        insert(events);
        work(session_);
        session_.commit();
    } catch (...) {
        session_.rollback();
        put_back(events);
        throw;
    }
}

void EventWriter::flush() {
    while (write_queued(ALL)) {
    }
}

void EventWriter::loop() {
    pthread_setname_np(pthread_self(), "VELDAN-Eventos");
    std::unique_lock queue(queue_mutex_);
    while (true) {
        wake_.wait(queue, [this] { return stopping_ || (!queued_.empty() && !failure_); });
        if (stopping_) return;
        wake_.wait_for(queue, GATHER, [this] { return stopping_ || queued_.size() >= BATCH; });
        queue.unlock();
        std::exception_ptr failure;
        try {
            while (write_queued(BATCH)) {
            }
        } catch (...) {
            failure = std::current_exception();
        }
        queue.lock();
        // Kept for the next caller to append; until then the writer does not try again.
        if (failure) failure_ = failure;
    }
}

bool EventWriter::write_queued(std::size_t limit) {
    std::lock_guard session_guard(session_mutex_);
    auto events = take(limit);
    if (events.empty()) return false;
    try {
        session_.begin(Sync::normal);
        insert(events);
        session_.commit();
    } catch (...) {
        session_.rollback();
        put_back(events);
        throw;
    }
    return true;
}

std::vector<PendingEvent> EventWriter::take(std::size_t limit) {
    std::lock_guard guard(queue_mutex_);
    const auto count = static_cast<std::ptrdiff_t>(std::min(limit, queued_.size()));
    std::vector<PendingEvent> events(std::make_move_iterator(queued_.begin()),
                                     std::make_move_iterator(queued_.begin() + count));
    queued_.erase(queued_.begin(), queued_.begin() + count);
    return events;
}

void EventWriter::put_back(std::vector<PendingEvent>& events) {
    std::lock_guard guard(queue_mutex_);
    queued_.insert(queued_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

void EventWriter::insert(const std::vector<PendingEvent>& events) {
    for (const auto& event : events) {
        auto& statement = session_.statement(INSERT_EVENT);
        statement.bind(1, event.job_id)
            .bind(2, event.at)
            .bind(3, event.level)
            .bind(4, event.message)
            .bind(5, event.file)
            .bind(6, event.destination)
            .bind(7, event.payload_json);
        statement.step();
    }
}

}  // namespace veldan::workflow
