#include "cli/config_json.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace veldan::cli {
namespace {

using core::Json;

constexpr int MAX_NESTING = 64;

[[noreturn]] void wrong_type(const std::string& field, const char* expected) {
    throw UsageError("Configuração inválida: o campo '" + field + "' deve ser " + expected + ".");
}

std::string as_string(const Json& value, const std::string& field) {
    if (!value.is_string()) wrong_type(field, "um texto");
    return value.get<std::string>();
}

std::vector<std::string> as_strings(const Json& value, const std::string& field) {
    if (!value.is_array()) wrong_type(field, "uma lista de textos");
    std::vector<std::string> out;
    for (const auto& element : value) {
        if (!element.is_string()) wrong_type(field, "uma lista de textos");
        out.push_back(element.get<std::string>());
    }
    return out;
}

bool as_bool(const Json& value, const std::string& field) {
    if (!value.is_boolean()) wrong_type(field, "verdadeiro ou falso");
    return value.get<bool>();
}

}  // namespace

Json parse_document(std::istream& in, const std::string& what, const Json::parser_callback_t& also) {
    // Our documents nest a few levels; without a bound, a hostile one would exhaust the stack
    // of whatever walks it later, and every level indents the reports written from it.
    const auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= MAX_NESTING) {
            throw UsageError(what + " ilegível: aninhamento acima de " + std::to_string(MAX_NESTING) + " níveis.");
        }
        return !also || also(depth, event, parsed);
    };
    try {
        return Json::parse(in, bounded);
    } catch (const Json::exception& error) {
        throw UsageError(what + " ilegível: " + core::json_reason(error) + ".");
    }
}

Json::parser_callback_t ConfigReader::watch() {
    return [this](int depth, Json::parse_event_t event, Json& parsed) { return take(depth, event, parsed); };
}

bool ConfigReader::take(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth == 1 && event == Event::key) {
        member_ = parsed.get<std::string>();
        shape_ = Shape::other;
    } else if (depth == 1 && (event == Event::array_start || event == Event::object_start)) {
        shape_ = event == Event::array_start ? Shape::list : Shape::object;
        // A member given twice counts once, the later one, as in the document.
        if (member_ == "selected" && shape_ == Shape::list) selected_ = {};
        if (member_ == "expected_hashes" && shape_ == Shape::object) {
            hashes_.emplace();
            hash_not_text_ = false;
        }
    } else if (depth == 2 && member_ == "selected" && shape_ == Shape::list) {
        if (event == Event::value && parsed.is_string()) {
            selected_.push_back(parsed.get_ref<const std::string&>());
            return false;
        }
    } else if (depth == 2 && member_ == "expected_hashes" && shape_ == Shape::object) {
        if (event == Event::key) {
            path_ = std::move(parsed.get_ref<std::string&>());
        } else if (event == Event::value && parsed.is_string()) {
            hashes_->set(path_, parsed.get_ref<const std::string&>());
        } else if (event == Event::value || event == Event::object_start || event == Event::array_start) {
            hash_not_text_ = true;
        }
        return false;
    }
    return true;
}

engine::BackupConfig ConfigReader::config(const Json& document) {
    if (!document.is_object()) throw UsageError("Configuração inválida: esperado um objeto JSON.");
    engine::BackupConfig cfg;
    using Reader = std::function<void(const Json&, const std::string&)>;
    const std::map<std::string, Reader> readers = {
        {"source", [&](const Json& v, const std::string& f) { cfg.source = as_string(v, f); }},
        {"destinations", [&](const Json& v, const std::string& f) { cfg.destinations = as_strings(v, f); }},
        {"folder_name",
         [&](const Json& v, const std::string& f) { cfg.folder_name = v.is_null() ? "" : as_string(v, f); }},
        {"retries",
         [&](const Json& v, const std::string& f) {
             if (!v.is_number_integer()) wrong_type(f, "um número inteiro");
             // Anything outside the accepted range stays outside it, for the engine to refuse.
             cfg.retries = static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), -1, 6));
         }},
        {"selected",
         [&](const Json& v, const std::string& f) {
             // Only what the reader could not take is left here, for the type check to find.
             as_strings(v, f);
             cfg.selected = std::move(selected_);
         }},
        {"expected_hashes",
         [&](const Json& v, const std::string& f) {
             if (v.is_null()) return;
             if (!v.is_object() || hash_not_text_) wrong_type(f, "um objeto de textos ou null");
             cfg.expected_hashes = std::move(hashes_);
         }},
        {"deferred_check", [&](const Json& v, const std::string& f) { cfg.deferred_check = as_strings(v, f); }},
        {"rename_conflicts", [&](const Json& v, const std::string& f) { cfg.rename_conflicts = as_bool(v, f); }},
        {"allow_root", [&](const Json& v, const std::string& f) { cfg.allow_root = as_bool(v, f); }},
        {"create_directories",
         [&](const Json& v, const std::string& f) { cfg.create_directories = as_strings(v, f); }},
        {"fanout", [&](const Json& v, const std::string& f) { cfg.fanout = as_bool(v, f); }},
        {"supersedes", [&](const Json& v, const std::string& f) { cfg.supersedes = as_strings(v, f); }},
        {"mhl",
         [&](const Json& v, const std::string& f) {
             try {
                 cfg.history.format = engine::history_format_choice(as_string(v, f));
             } catch (const core::BackupInputError& error) {
                 throw UsageError(error.what());
             }
         }},
        {"mhl_author", [&](const Json& v, const std::string& f) { cfg.history.author = as_string(v, f); }},
        {"mhl_location", [&](const Json& v, const std::string& f) { cfg.history.location = as_string(v, f); }},
    };
    for (const auto& [key, value] : document.items()) {
        const auto reader = readers.find(key);
        if (reader == readers.end()) throw UsageError("Configuração inválida: campo desconhecido '" + key + "'.");
        reader->second(value, key);
    }
    for (const char* required : {"source", "destinations", "folder_name"}) {
        if (!document.contains(required)) {
            throw UsageError(std::string("Configuração inválida: falta o campo obrigatório '") + required + "'.");
        }
    }
    return cfg;
}

}  // namespace veldan::cli
