#pragma once
// What engine tests share: a temporary tree with the data directory inside it, and an event
// log that records every event an engine emits, from any thread.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {

struct RecordedEvent {
    std::string kind;
    core::Json values;
};

class EventLog {
public:
    // Runs before an event is recorded; tests use it to act at a precise moment of a run
    // (cancel, pause, touch the source) from the engine's own thread.
    std::function<void(const std::string& kind, const core::Json& values)> on_event;

    engine::EventCallback callback() {
        return [this](const std::string& kind, const core::Json& values) {
            if (on_event) on_event(kind, values);
            std::lock_guard lock(mutex_);
            events_.push_back({kind, values});
        };
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& event : events()) out.push_back(event.kind);
        return out;
    }
    std::vector<core::Json> of(const std::string& kind) const {
        std::vector<core::Json> out;
        for (const auto& event : events()) {
            if (event.kind == kind) out.push_back(event.values);
        }
        return out;
    }
    // The texts of every `warning` (or `state`) event, in order.
    std::vector<std::string> texts(const std::string& kind = "warning") const {
        std::vector<std::string> out;
        for (const auto& values : of(kind)) out.push_back(values.value(kind == "state" ? "value" : "text", ""));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// A source folder, destination folders and a data directory, all inside one temporary tree.
class EngineTest : public ::testing::Test {
protected:
    TempDir tree;
    EnvVar data_location{"LOCALAPPDATA", (tree / "appdata").string()};
    EventLog log;

    std::filesystem::path source() const { return tree / "card"; }
    std::filesystem::path destination(const std::string& name) const {
        std::filesystem::create_directories(tree / name);
        return tree / name;
    }
    std::filesystem::path reports_dir() const { return tree / "appdata" / "VELDAN" / "relatorios"; }
    // Writes a file below the source.
    void card_file(const std::string& relative, std::string_view bytes) const { write_file(source() / relative, bytes); }

    engine::BackupConfig config(std::vector<std::string> destinations, std::string folder_name = "Evento") const {
        engine::BackupConfig cfg;
        cfg.source = source().string();
        cfg.destinations = std::move(destinations);
        cfg.folder_name = std::move(folder_name);
        return cfg;
    }
};

}  // namespace veldan::testing
