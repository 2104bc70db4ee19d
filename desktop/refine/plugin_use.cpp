// The refine steps' view of the plugins: the catalogue, the installed copy,
// the machine facts, and the plugin's locks held while a worker reads its
// files.
#include "refine/plugin_use.h"

#include <mutex>

#include "plugins/catalogue.h"
#include "plugins/locks.h"
#include "plugins/stamp.h"
#include "plugins/system.h"
#include "settings/settings.h"

namespace refine {

namespace {

// Guards machine_override, which tests set while job threads may read it.
std::mutex machine_lock;
std::optional<testing::Machine> machine_override;

// Hands out a copy, so the lock is free again before the plugins' own functions are asked.
std::optional<testing::Machine> machine() {
    std::lock_guard<std::mutex> hold(machine_lock);
    return machine_override;
}

}  // namespace

uint32_t macos_major() {
    if (auto m = machine()) return m->macos_major;
    return plugins::macos_major();
}

uint64_t system_ram_gb() {
    if (auto m = machine()) return m->ram_gb;
    return plugins::system_ram_gb();
}

bool is_words_plugin(std::string_view id) {
    const auto * m = plugins::find_manifest(id);
    return m && m->kind == plugins::PluginKind::Words;
}

std::optional<std::string> helper_of(std::string_view id) {
    const auto * m = plugins::find_manifest(id);
    if (!m) return std::nullopt;
    return std::string(m->helper);
}

// An id missing from the catalogue and a plugin that isn't installed both give none; the caller
// can't tell them apart.
std::optional<InstalledPlugin> installed_plugin(std::string_view id) {
    const auto * manifest = plugins::find_manifest(id);
    if (!manifest) return std::nullopt;
    auto found = plugins::installed_in(settings::data_dir() / "plugins", *manifest);
    if (!found) return std::nullopt;
    return InstalledPlugin{found->dir, found->version, found->main};
}

// Wraps the plugins' own hold, so that the header needs nothing from plugins/locks.h.
struct PluginHold::Held {
    plugins::PluginUse use;
    explicit Held(std::string_view id) : use(std::string(id)) {}
};

PluginHold::PluginHold(std::string_view id) : held_(std::make_unique<Held>(id)) {}

// Must stand here, where Held is complete: a unique_ptr can't delete a type that is only declared,
// as it is in the header.
PluginHold::~PluginHold() = default;

namespace testing {

void set_machine(std::optional<Machine> m) {
    std::lock_guard<std::mutex> hold(machine_lock);
    machine_override = m;
}

}  // namespace testing

}  // namespace refine
