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

// "[" and "]" around pretty elements, or "[]".
template <typename WriteEach>
void pretty_list_frame(bool empty, int depth, const TextSink& sink, WriteEach&& write_each) {
    if (empty) return sink("[]");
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
        return pretty_list_frame(false, depth, sink, [&](const auto& next) {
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

void write_pretty_list(const core::Json& container, const std::function<core::Json(const core::Json&)>& transform,
                       const TextSink& sink, int depth) {
    pretty_list_frame(container.empty(), depth, sink, [&](const auto& next) {
        for (const auto& element : container) {
            next();
            write_pretty(transform(element), sink, depth + 1);
        }
    });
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

void PrettyObject::key(const std::string& name) {
    sink_(empty_ ? "{" + line_start(depth_ + 1) : "," + line_start(depth_ + 1));
    empty_ = false;
    sink_(core::json_compact(core::Json(name)));
    sink_(": ");
}

void PrettyObject::end() { sink_(empty_ ? "{}" : line_start(depth_) + "}"); }

}  // namespace veldan::engine
