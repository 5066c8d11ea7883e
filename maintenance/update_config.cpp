#include "maintenance/update_config.hpp"

#include "maintenance/update_defaults.hpp"

namespace veldan::maintenance {

const UpdateConfig& shipped_update_config() {
    static const UpdateConfig config = [] {
        UpdateConfig built;
        built.sources = {UPDATE_SOURCES_BUILT_IN};
        built.allowed_hosts = {UPDATE_HOSTS_BUILT_IN};
        return built;
    }();
    return config;
}

}  // namespace veldan::maintenance
