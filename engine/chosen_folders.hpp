#pragma once
// The source and destination folders an operator names, resolved as a run reads them: "~"
// expanded, made absolute, links resolved. One that cannot be reached fails as the system's
// I/O error told for the operator, naming the folder and its role:
// "Não foi possível acessar a origem /media/card: não encontrado (No such file or directory)."
#include <filesystem>
#include <string>

namespace veldan::engine {

std::filesystem::path resolve_source(const std::string& text);
std::filesystem::path resolve_destination(const std::string& text);

}  // namespace veldan::engine
