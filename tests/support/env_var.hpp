#pragma once
// Sets (or removes) one environment variable for the life of the object, for example
// LOCALAPPDATA to move the data directory into a temporary folder, and puts the previous
// state back afterwards.
#include <optional>
#include <string>

namespace veldan::testing {

class EnvVar {
public:
    // `value` nullopt removes the variable.
    EnvVar(std::string name, const std::optional<std::string>& value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace veldan::testing
