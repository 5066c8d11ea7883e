#pragma once
// Windows' ejection calls as plain data: a device tree, a queue of answers to ejection
// requests, a volume that fails at a chosen step, a PowerShell answer and the process's
// folder. Every call is remembered in order, and a hook runs at each one so that tests can
// look at the rest of the program from inside the ejection.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/eject_platform.hpp"

namespace veldan::devices {

struct FakeNode {
    std::optional<std::string> id;
    std::optional<std::uint32_t> capabilities;
    std::optional<DeviceNode> parent;
};

// How an opened volume answers each step.
struct FakeVolumeBehaviour {
    bool opens = true;
    // Lock tries that fail before one succeeds; LOCK_NEVER for a volume that never locks.
    int lock_failures = 0;
    bool dismounts = true;
    bool allows_removal = true;
    bool ejects = true;
};

inline constexpr int LOCK_NEVER = 1000;
// Configuration Manager's answer for an id that names no node.
inline constexpr std::uint32_t CR_NO_SUCH_DEVNODE = 13;

class FakeEjectPlatform final : public EjectPlatform {
public:
    std::map<DeviceNode, FakeNode> nodes;
    // One answer per ejection request, in order; the last one repeats. Empty: accepted.
    std::vector<EjectAnswer> eject_answers;
    FakeVolumeBehaviour volume;
    ProcessRun powershell{true, false, 0, ""};
    std::string cwd = "C:\\Trabalho";
    bool cwd_changes = true;
    std::map<std::string, std::string> environment{{"SystemRoot", "C:\\Windows"}};
    std::string home = "C:\\Users\\operador";
    std::set<std::string> roots;

    // Every call as "<call> <argument>", in order.
    std::vector<std::string> calls;
    // Runs after each call is recorded, with that call.
    std::function<void(const std::string& call)> on_call;
    std::vector<std::string> powershell_arguments;
    std::chrono::milliseconds powershell_limit{0};
    int open_volumes = 0;

    NodeLookup locate_node(const std::string& device_id) override {
        record("locate_node " + device_id);
        for (const auto& [node, fake] : nodes) {
            if (fake.id == device_id) return NodeLookup{0, node};
        }
        return NodeLookup{CR_NO_SUCH_DEVNODE, 0};
    }

    std::optional<std::string> node_id(DeviceNode node) override {
        record("node_id " + std::to_string(node));
        const FakeNode* fake = find(node);
        return fake ? fake->id : std::nullopt;
    }

    std::optional<std::uint32_t> node_capabilities(DeviceNode node) override {
        record("node_capabilities " + std::to_string(node));
        const FakeNode* fake = find(node);
        return fake ? fake->capabilities : std::nullopt;
    }

    std::optional<DeviceNode> parent_node(DeviceNode node) override {
        record("parent_node " + std::to_string(node));
        const FakeNode* fake = find(node);
        return fake ? fake->parent : std::nullopt;
    }

    EjectAnswer request_device_eject(DeviceNode node) override {
        record("request_device_eject " + std::to_string(node));
        if (eject_answers.empty()) return {};
        const std::size_t index = std::min(eject_requests_++, eject_answers.size() - 1);
        return eject_answers[index];
    }

    std::unique_ptr<EjectVolume> open_volume(const std::string& device_path) override {
        record("open_volume " + device_path);
        if (!volume.opens) return nullptr;
        ++open_volumes;
        return std::make_unique<Volume>(*this);
    }

    ProcessRun run_powershell(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) override {
        record("run_powershell");
        powershell_arguments = arguments;
        powershell_limit = limit;
        return powershell;
    }

    std::string current_directory() override {
        record("current_directory");
        return cwd;
    }

    bool set_current_directory(const std::string& path) override {
        record("set_current_directory " + path);
        if (cwd_changes) cwd = path;
        return cwd_changes;
    }

    std::optional<std::string> environment_variable(const std::string& name) override {
        record("environment_variable " + name);
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    }

    std::string home_folder() override {
        record("home_folder");
        return home;
    }

    bool root_exists(const std::string& root) override {
        record("root_exists " + root);
        return roots.contains(root);
    }

    // The calls whose name is `name`, arguments included.
    std::vector<std::string> calls_named(const std::string& name) const {
        std::vector<std::string> out;
        for (const std::string& call : calls) {
            if (call == name || call.starts_with(name + " ")) out.push_back(call);
        }
        return out;
    }

private:
    class Volume final : public EjectVolume {
    public:
        explicit Volume(FakeEjectPlatform& platform) : platform_(platform) {}
        ~Volume() override {
            --platform_.open_volumes;
            platform_.record("close_volume");
        }
        void flush() override { platform_.record("flush"); }
        bool lock() override {
            platform_.record("lock");
            return ++lock_tries_ > platform_.volume.lock_failures;
        }
        bool dismount() override {
            platform_.record("dismount");
            return platform_.volume.dismounts;
        }
        bool allow_removal() override {
            platform_.record("allow_removal");
            return platform_.volume.allows_removal;
        }
        bool eject_media() override {
            platform_.record("eject_media");
            return platform_.volume.ejects;
        }

    private:
        FakeEjectPlatform& platform_;
        int lock_tries_ = 0;
    };

    void record(const std::string& call) {
        calls.push_back(call);
        if (on_call) on_call(call);
    }

    const FakeNode* find(DeviceNode node) const {
        const auto found = nodes.find(node);
        return found == nodes.end() ? nullptr : &found->second;
    }

    std::size_t eject_requests_ = 0;
};

}  // namespace veldan::devices
