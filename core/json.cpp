#include "core/json.hpp"

#include <algorithm>
#include <vector>

namespace veldan::core {
namespace {

// Invalid UTF-8 (possible in foreign file names) is replaced, never allowed to abort a report.
std::string dump_scalar(const Json& value, bool ascii) {
    return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void write_compact(const Json& value, bool ascii, bool sorted, std::string& out) {
    if (value.is_object()) {
        std::vector<const Json::object_t::value_type*> members;
        for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
        if (sorted) {
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return a->first < b->first; });
        }
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out += ", ";
            first = false;
            out += dump_scalar(Json(member->first), ascii);
            out += ": ";
            write_compact(member->second, ascii, sorted, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_compact(element, ascii, sorted, out);
        }
        out += ']';
    } else {
        out += dump_scalar(value, ascii);
    }
}

}  // namespace

std::string json_pretty(const Json& value, bool ascii) {
    return value.dump(2, ' ', ascii, Json::error_handler_t::replace);
}

std::string json_compact(const Json& value, bool ascii) {
    std::string out;
    write_compact(value, ascii, false, out);
    return out;
}

std::string json_compact_joined(const Json& head, const Json& tail, bool ascii) {
    std::string out = json_compact(head, ascii);
    const std::string rest = json_compact(tail, ascii);
    if (rest.size() <= 2) return out;
    out.pop_back();
    if (out.size() > 1) out += ", ";
    out.append(rest, 1, std::string::npos);
    return out;
}

std::string json_canonical(const Json& value, bool ascii) {
    std::string out;
    write_compact(value, ascii, true, out);
    return out;
}

Json json_parse(const std::string& text) { return Json::parse(text); }

std::string string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Rows rows_in(const Json& list) {
    return [&list](const RowVisitor& visit) {
        if (!list.is_array()) return;
        for (const auto& row : list) visit(row);
    };
}

}  // namespace veldan::core
