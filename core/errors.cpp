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

void throw_io(int code, const std::string& path) {
    throw std::system_error(code, std::generic_category(), path);
}

}  // namespace veldan::core
