// The refine steps' view of the plugins: the catalogue, the install stamp
// ".installed.json" in plugins/<id>, the machine facts, and one lock record
// per plugin that the steps hold while a worker reads the plugin's files.
#include "refine/plugin_use.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "commands/json.h"
#include "hardware/machine.h"
#include "platform/atomic_file.h"
#include "plugins/catalogue.h"
#include "settings/settings.h"

namespace refine {

namespace fs = std::filesystem;
using commands::Json;

namespace {

std::mutex machine_lock;
std::optional<testing::Machine> machine_override;

std::optional<testing::Machine> machine() {
    std::lock_guard<std::mutex> hold(machine_lock);
    return machine_override;
}

// The locks of one plugin, kept for the life of the process.
struct Locks {
    std::shared_mutex plugin_lock;
    std::atomic<uint64_t> users{0};
};

Locks & locks_of(std::string_view id) {
    static std::mutex * map_lock = new std::mutex();
    static auto * all = new std::map<std::string, std::unique_ptr<Locks>, std::less<>>();
    std::lock_guard<std::mutex> hold(*map_lock);
    auto it = all->find(id);
    if (it == all->end()) it = all->emplace(std::string(id), std::make_unique<Locks>()).first;
    return *it->second;
}

// A stamp's list of files: {"path", "bytes"} objects or [path, bytes] pairs.
std::optional<std::vector<std::pair<std::string, uint64_t>>> stamp_files(const Json & files) {
    if (!files.is_array()) return std::nullopt;
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const Json & f : files) {
        const Json * path = nullptr;
        const Json * bytes = nullptr;
        if (f.is_object()) {
            if (auto p = f.find("path"); p != f.end()) path = &*p;
            if (auto b = f.find("bytes"); b != f.end()) bytes = &*b;
        } else if (f.is_array() && f.size() == 2) {
            path = &f[0];
            bytes = &f[1];
        }
        if (!path || !bytes || !path->is_string() || !bytes->is_number_unsigned()) return std::nullopt;
        out.emplace_back(path->get<std::string>(), bytes->get<uint64_t>());
    }
    return out;
}

}  // namespace

uint32_t macos_major() {
    if (auto m = machine()) return m->macos_major;
    return hardware::system_major();
}

uint64_t system_ram_gb() {
    if (auto m = machine()) return m->ram_gb;
    return hardware::read_system().ram_gb;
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

std::optional<InstalledPlugin> installed_plugin(std::string_view id) {
    const auto * manifest = plugins::find_manifest(id);
    if (!manifest) return std::nullopt;
    const fs::path dir = settings::data_dir() / "plugins" / std::string(id);
    const auto text = platform::read_file(dir / ".installed.json");
    if (!text) return std::nullopt;
    const Json stamp = Json::parse(*text, nullptr, false);
    const Json * version = nullptr;
    const Json * files = nullptr;
    if (stamp.is_object()) {
        if (auto v = stamp.find("version"); v != stamp.end()) version = &*v;
        if (auto f = stamp.find("files"); f != stamp.end()) files = &*f;
        if (!stamp.contains("revision")) return std::nullopt;
    } else if (stamp.is_array() && stamp.size() == 3) {
        version = &stamp[1];
        files = &stamp[2];
    }
    if (!version || !files || !version->is_string()) return std::nullopt;
    const auto listed = stamp_files(*files);
    if (!listed || listed->empty()) return std::nullopt;
    for (const auto & [path, bytes] : *listed) {
        // A stamp names files inside its own folder only.
        const fs::path rel(path);
        if (rel.empty() || rel.is_absolute()) return std::nullopt;
        for (const auto & part : rel)
            if (part == ".." || part == ".") return std::nullopt;
        std::error_code ec;
        const fs::path file = dir / rel;
        if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bytes || ec) return std::nullopt;
    }
    std::string v = version->get<std::string>();
    if (v.empty()) v = std::string(manifest->version);
    return InstalledPlugin{dir, std::move(v), dir / listed->front().first};
}

struct PluginHold::Held {
    Locks & locks;
    std::shared_lock<std::shared_mutex> reading;
    explicit Held(Locks & l) : locks(l) {
        locks.users.fetch_add(1);
        reading = std::shared_lock<std::shared_mutex>(locks.plugin_lock);
    }
    ~Held() {
        locks.users.fetch_sub(1);
        reading.unlock();
    }
};

PluginHold::PluginHold(std::string_view id) : held_(std::make_unique<Held>(locks_of(id))) {}

PluginHold::~PluginHold() = default;

namespace testing {

void set_machine(std::optional<Machine> m) {
    std::lock_guard<std::mutex> hold(machine_lock);
    machine_override = m;
}

}  // namespace testing

}  // namespace refine
