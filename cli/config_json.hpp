#pragma once
// Reads a backup request from JSON, strictly: unknown fields and wrong types are refused.
#include <istream>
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

engine::BackupConfig config_from_json(const core::Json& document);
// Parses the JSON text of `in`, turning a syntax error into a UsageError that names `what`.
// `also` sees every parse event after the nesting is checked, and decides what is kept.
core::Json parse_document(std::istream& in, const std::string& what, const core::Json::parser_callback_t& also = nullptr);

}  // namespace veldan::cli
