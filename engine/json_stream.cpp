#include "engine/json_stream.hpp"

namespace veldan::engine {
namespace {

// Values this deep are small enough to be written whole (a file row, an outcome).
constexpr int SPLIT_DEPTH = 2;

std::string line_start(int depth) { return "\n" + std::string(2 * depth, ' '); }

// json_pretty of a value nested `depth` levels down: each of its lines indented by that much.
void pretty_whole(const core::Json& value, int depth, const TextSink& sink) {
    const std::string text = core::json_pretty(value);
    const std::string indent = line_start(depth);
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        sink(std::string_view(text).substr(from, at - from));
        sink(indent);
    }
    sink(std::string_view(text).substr(from));
}

// "[" and "]" around pretty elements, for a list that has some.
template <typename WriteEach>
void pretty_list_frame(int depth, const TextSink& sink, WriteEach&& write_each) {
    sink("[");
    bool first = true;
    write_each([&] {
        sink(first ? line_start(depth + 1) : "," + line_start(depth + 1));
        first = false;
    });
    sink(line_start(depth));
    sink("]");
}

void compact_at(const core::Json& value, int depth, const TextSink& sink) {
    const bool container = value.is_object() || value.is_array();
    if (!container || depth >= SPLIT_DEPTH) return sink(core::json_compact(value));
    sink(value.is_object() ? "{" : "[");
    bool first = true;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!first) sink(", ");
            first = false;
            sink(core::json_compact(core::Json(key)));
            sink(": ");
            compact_at(member, depth + 1, sink);
        }
    } else {
        for (const auto& element : value) {
            if (!first) sink(", ");
            first = false;
            compact_at(element, depth + 1, sink);
        }
    }
    sink(value.is_object() ? "}" : "]");
}

}  // namespace

void write_pretty(const core::Json& value, const TextSink& sink, int depth) {
    if (depth >= SPLIT_DEPTH || value.empty() || !(value.is_object() || value.is_array())) {
        return pretty_whole(value, depth, sink);
    }
    if (value.is_array()) {
        return pretty_list_frame(depth, sink, [&](const auto& next) {
            for (const auto& element : value) {
                next();
                write_pretty(element, sink, depth + 1);
            }
        });
    }
    PrettyObject object(sink, depth);
    for (const auto& [key, member] : value.items()) {
        object.key(key);
        write_pretty(member, sink, depth + 1);
    }
    object.end();
}

void write_compact(const core::Json& value, const TextSink& sink) { compact_at(value, 0, sink); }

void write_compact_joined(const core::Json& head, const core::Json& values, const TextSink& sink) {
    if (!values.is_object() || values.empty()) return sink(core::json_compact_joined(head, values));
    std::string start = core::json_compact(head);
    start.pop_back();
    sink(start);
    for (const auto& [key, value] : values.items()) {
        sink(", ");
        sink(core::json_compact(core::Json(key)));
        sink(": ");
        compact_at(value, 0, sink);
    }
    sink("}");
}

const core::Rows* ReportRows::of(const std::string& key, const core::Json& value) const {
    if (!value.is_array() || !is_row_list(key)) return nullptr;
    return key == "files" ? &files : &inventory;
}

ReportRows ReportRows::in(const core::Json& report) {
    static const core::Json none;
    const auto list = [&](const char* key) -> const core::Json& {
        const auto found = report.is_object() ? report.find(key) : report.end();
        return report.is_object() && found != report.end() ? *found : none;
    };
    return {core::rows_in(list("files")), core::rows_in(list("inventory"))};
}

void write_pretty_rows(const core::Rows& rows, const TextSink& sink, int depth) {
    bool any = false;
    rows([&](const core::Json& row) {
        sink((any ? "," : "[") + line_start(depth + 1));
        any = true;
        write_pretty(row, sink, depth + 1);
    });
    sink(any ? line_start(depth) + "]" : "[]");
}

void write_pretty_report(const core::Json& head, const ReportRows& rows, const TextSink& sink) {
    if (!head.is_object() || head.empty()) return write_pretty(head, sink);
    PrettyObject object(sink, 0);
    for (const auto& [key, member] : head.items()) {
        object.key(key);
        if (const core::Rows* list = rows.of(key, member)) {
            write_pretty_rows(*list, sink, 1);
        } else {
            write_pretty(member, sink, 1);
        }
    }
    object.end();
}

void write_compact_report(const core::Json& head, const ReportRows& rows, const TextSink& sink) {
    if (!head.is_object()) return compact_at(head, 0, sink);
    sink("{");
    bool first = true;
    for (const auto& [key, member] : head.items()) {
        if (!first) sink(", ");
        first = false;
        sink(core::json_compact(core::Json(key)));
        sink(": ");
        const core::Rows* list = rows.of(key, member);
        if (list == nullptr) {
            compact_at(member, 1, sink);
            continue;
        }
        sink("[");
        bool first_row = true;
        (*list)([&](const core::Json& row) {
            if (!first_row) sink(", ");
            first_row = false;
            sink(core::json_compact(row));
        });
        sink("]");
    }
    sink("}");
}

void PrettyObject::key(const std::string& name) {
    sink_(empty_ ? "{" + line_start(depth_ + 1) : "," + line_start(depth_ + 1));
    empty_ = false;
    sink_(core::json_compact(core::Json(name)));
    sink_(": ");
}

void PrettyObject::end() { sink_(empty_ ? "{}" : line_start(depth_) + "}"); }

}  // namespace veldan::engine
