// Stand-in until the plugin module lands (not for landing).
#include "refine/plugin_use.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "settings/settings.h"

namespace refine {

namespace {
std::mutex machine_lock;
std::optional<testing::Machine> machine_override;
std::optional<testing::Machine> machine() {
    std::lock_guard<std::mutex> hold(machine_lock);
    return machine_override;
}
}  // namespace

uint32_t macos_major() {
    if (auto m = machine()) return m->macos_major;
    return 15;
}
uint64_t system_ram_gb() {
    if (auto m = machine()) return m->ram_gb;
    return 16;
}
bool is_words_plugin(std::string_view id) { return id == "words.transcribe-2" || id == "words.transcribe-2-nano"; }
std::optional<std::string> helper_of(std::string_view id) {
    if (is_words_plugin(id)) return std::string("lexstamp");
    if (id == kSeparatorId) return std::string("parlsift");
    return std::nullopt;
}
std::optional<InstalledPlugin> installed_plugin(std::string_view id) {
    const auto dir = settings::data_dir() / "plugins" / std::string(id);
    std::ifstream f(dir / ".installed.json");
    if (!f) return std::nullopt;
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return InstalledPlugin{dir, j.value("version", ""), dir / j["files"][0].get<std::string>()};
}
struct PluginHold::Held {};
PluginHold::PluginHold(std::string_view) {}
PluginHold::~PluginHold() = default;

namespace testing {
void set_machine(std::optional<Machine> m) {
    std::lock_guard<std::mutex> hold(machine_lock);
    machine_override = m;
}
}  // namespace testing

}  // namespace refine
