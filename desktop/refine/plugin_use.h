// What the refine steps need of the installed plugins: the machine facts
// that choose between them, their installed folders, and the hold that
// keeps a plugin in place while a step uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace refine {

inline constexpr const char * kSeparatorId = "diarizer.community-1";

// The operating system's major version as the plugins see it.
uint32_t macos_major();
// The machine's memory in GB as the plugins see it.
uint64_t system_ram_gb();

// True when the catalogue knows the id as a words plugin.
bool is_words_plugin(std::string_view id);
// The worker program named by a catalogue plugin ("lexstamp", "parlsift").
std::optional<std::string> helper_of(std::string_view id);

struct InstalledPlugin {
    std::filesystem::path dir;        // its folder
    std::string version;
    std::filesystem::path main_file;  // the first file of its install stamp, inside dir
};
// The plugin as installed in the data folder's "plugins", or none.
std::optional<InstalledPlugin> installed_plugin(std::string_view id);

// Raises the plugin's user count and takes its lock for reading; lowers
// the count and releases the lock when it goes.
class PluginHold {
public:
    explicit PluginHold(std::string_view id);
    ~PluginHold();
    PluginHold(const PluginHold &) = delete;
    PluginHold & operator=(const PluginHold &) = delete;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace refine

namespace refine::testing {
// Machine facts that replace the plugins' own answers (none: theirs).
struct Machine {
    uint32_t macos_major = 15;
    uint64_t ram_gb = 16;
};
void set_machine(std::optional<Machine> machine);
}  // namespace refine::testing
