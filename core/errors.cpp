#include "core/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace veldan::core {

bool is_io_error(const std::exception& error) {
    return dynamic_cast<const std::system_error*>(&error) != nullptr;
}

std::string error_kind(const std::exception& error) {
    if (is_io_error(error)) return std::string(IO_ERROR_KIND);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : typeid(error).name();
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string io_reason(const std::error_code& code) {
    struct Reason {
        std::errc code;
        const char* words;
    };
    static constexpr Reason REASONS[] = {
        {std::errc::no_such_file_or_directory, "não encontrado"},
        {std::errc::permission_denied, "sem permissão"},
        {std::errc::operation_not_permitted, "sem permissão"},
        {std::errc::read_only_file_system, "sistema de arquivos somente leitura"},
        {std::errc::no_space_on_device, "disco cheio"},
        {std::errc::io_error, "erro de leitura ou gravação no dispositivo"},
        {std::errc::not_a_directory, "não é uma pasta"},
        {std::errc::is_a_directory, "é uma pasta, não um arquivo"},
        {std::errc::file_exists, "o nome já existe"},
        {std::errc::filename_too_long, "nome longo demais"},
        {std::errc::too_many_symbolic_link_levels, "links demais no caminho"},
        {std::errc::device_or_resource_busy, "em uso"},
        {std::errc::no_such_device, "dispositivo ausente"},
        {std::errc::no_such_device_or_address, "dispositivo ausente"},
        {std::errc::not_connected, "dispositivo desconectado"},
        {std::errc::timed_out, "tempo esgotado"},
        {std::errc::too_many_files_open, "arquivos abertos demais"},
        {std::errc::too_many_files_open_in_system, "arquivos abertos demais"},
        {std::errc::file_too_large, "arquivo grande demais para este sistema de arquivos"},
        {std::errc::cross_device_link, "em outro sistema de arquivos"},
    };
    for (const Reason& reason : REASONS) {
        if (code == reason.code) return std::string(reason.words) + " (" + code.message() + ")";
    }
    return code.message();
}

void throw_io_failure(const std::error_code& code, const std::string& doing) {
    throw IoError(code, doing + ": " + io_reason(code));
}

std::string json_reason(const nlohmann::ordered_json::exception& error) {
    // The parser's own text: "[json.exception.parse_error.101] parse error at line 3, column 14: ...".
    std::string_view detail = error.what();
    if (const auto code_end = detail.find("] "); detail.starts_with("[json.exception.") && code_end != detail.npos) {
        detail.remove_prefix(code_end + 2);
    }
    if (const auto* parse = dynamic_cast<const nlohmann::ordered_json::parse_error*>(&error)) {
        constexpr std::string_view AT_LINE = "at line ";
        constexpr std::string_view COLUMN = ", column ";
        const auto line = detail.find(AT_LINE);
        const auto column = line == detail.npos ? detail.npos : detail.find(COLUMN, line);
        const auto end = column == detail.npos ? detail.npos : detail.find(':', column);
        if (end == detail.npos) return "JSON inválido perto do byte " + std::to_string(parse->byte);
        const auto line_number = detail.substr(line + AT_LINE.size(), column - line - AT_LINE.size());
        const auto column_number = detail.substr(column + COLUMN.size(), end - column - COLUMN.size());
        return "JSON inválido na linha " + std::string(line_number) + ", coluna " + std::string(column_number);
    }
    return "conteúdo fora do formato esperado (" + std::string(detail) + ")";
}

void throw_io(int code, const std::string& path) {
    throw std::system_error(code, std::generic_category(), path);
}

}  // namespace veldan::core
