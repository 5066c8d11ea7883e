#pragma once
// Reads a backup request from JSON, strictly: unknown fields and wrong types are refused.
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "engine/config.hpp"

namespace veldan::cli {

// A request the command line cannot accept; its message is a finished Portuguese sentence.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a request while its JSON text is parsed. The names and hashes of a distribution, one
// of each for every file, go straight into the request: a document tree of them costs many
// times their text.
//
//     ConfigReader reader;
//     cfg = reader.config(parse_document(in, "Configuração", reader.watch()));
class ConfigReader {
public:
    // For parse_document: takes the texts of the top-level "selected" list and "expected_hashes"
    // object as they are parsed and drops them from the document. Valid while this reader lives.
    core::Json::parser_callback_t watch();
    // The request of `document`, parsed with watch(); the lists are handed over once.
    engine::BackupConfig config(const core::Json& document);

private:
    enum class Shape { other, list, object };
    bool take(int depth, core::Json::parse_event_t event, core::Json& parsed);

    // The top-level member being parsed, and the shape of its value.
    std::string member_;
    Shape shape_ = Shape::other;
    // The path of the hash about to come.
    std::string path_;
    core::TextList selected_;
    std::optional<engine::ExpectedHashes> hashes_;
    bool hash_not_text_ = false;
};
// Parses the JSON text of `in`, turning a syntax error into a UsageError that names `what`.
// `also` sees every parse event after the nesting is checked, and decides what is kept.
core::Json parse_document(std::istream& in, const std::string& what, const core::Json::parser_callback_t& also = nullptr);

}  // namespace veldan::cli
