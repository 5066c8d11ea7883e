#include "support/env_var.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace veldan::testing {

EnvVar::EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* current = std::getenv(name_.c_str())) previous_ = current;
    const int rc = value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
    if (rc != 0) throw std::system_error(errno, std::generic_category(), name_);
}

EnvVar::~EnvVar() {
    // The name was accepted by the constructor, so putting the old state back cannot fail.
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace veldan::testing
