/*
 * Gathers facts about the computer and the speech model and turns them into one profile for the
 * interface. The two read functions touch the system and fill plain fact structs; profile()
 * decides from those structs alone, so its rules can be tried with made-up facts. A probe that
 * fails raises no error here: its field stays empty or a fallback takes its place. Nothing is
 * cached in this code, so a changed disk or model shows in the next profile.
 */
#include "hardware/machine.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "engine/resolve.h"
#include "models/fetch.h"
#include "models/speech.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "platform/helper_programs.h"
#include "platform/os_release.h"
#include "settings/settings.h"

namespace hardware {

namespace fs = std::filesystem;

namespace {

// Room that must stay free beyond the model's missing bytes: with 500 MiB missing, the disk needs
// 564 MiB.
constexpr std::uint64_t kSpareBytes = 64ull * 1024 * 1024;

}  // namespace

// Facts that could not be read are written as null, so every key is present whatever the machine
// told.
commands::Json Machine::to_json() const {
    const auto text = [](const std::optional<std::string> & t) { return t ? commands::Json(*t) : commands::Json(nullptr); };
    commands::Json j = commands::Json::object();
    j["chip"] = text(chip);
    j["arch"] = text(arch);
    j["system"] = text(system);
    j["systemVersion"] = text(systemVersion);
    j["ramGb"] = ramGb;
    j["freeDiskBytes"] = freeDiskBytes ? commands::Json(*freeDiskBytes) : commands::Json(nullptr);
    j["live"] = live;
    j["liveReason"] = text(liveReason);
    j["liveNeedsBytes"] = liveNeedsBytes;
    j["words"] = words;
    j["separatorSupported"] = separatorSupported;
    return j;
}

Machine profile(const SystemFacts & sys, const ModelFacts & model) {
    Machine m;
    m.chip = sys.chip;
    m.arch = sys.arch;
    m.system = sys.system;
    m.systemVersion = sys.system_version;
    m.ramGb = sys.ram_gb;
    m.freeDiskBytes = sys.free_disk;
    m.liveNeedsBytes = model.missing_bytes;
    // Held at the maximum instead of wrapping: a wrapped sum would be small and pass the disk
    // check below.
    const std::uint64_t need = model.missing_bytes > UINT64_MAX - kSpareBytes ? UINT64_MAX : model.missing_bytes + kSpareBytes;
    // The first case that holds decides, so a 4 GB machine with a full disk reports "memory", and
    // a usable model wins over both.
    if (model.engine_has_model) {
        m.live = "ready";
    } else if (m.ramGb < 8) {
        m.live = "record_first";
        m.liveReason = "memory";
    } else if (model.missing_bytes > 0 && !model.downloadable) {
        // Waiting for a download that cannot start would be waiting forever.
        m.live = "record_first";
        m.liveReason = "unavailable";
    } else if (model.missing_bytes > 0 && sys.free_disk && *sys.free_disk < need) {
        m.live = "record_first";
        m.liveReason = "disk";
    } else {
        // Unknown free space also ends up here, as only a known shortage counts as "disk".
        m.live = "download";
    }
    // ramGb is in whole gigabytes rounded down, so 16 passes while 15.9 arrives as 15 and gets the
    // nano model.
    m.words = m.ramGb > 15 ? "words.transcribe-2" : "words.transcribe-2-nano";
    m.separatorSupported = sys.separator_present;
    return m;
}

std::optional<std::string> os_release_value(std::string_view all, std::string_view key) {
    const auto field = platform::os_release_field(all, key);
    if (!field) return std::nullopt;
    const std::string_view line = platform::trim_white_space(*field);
    if (line.empty() || !platform::valid_utf8(line)) return std::nullopt;
    return std::string(line);
}

// The first "model name" line decides. If its value is blank or not valid UTF-8 the answer is
// nothing, and later lines are not tried.
std::optional<std::string> chip_from_cpuinfo(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(i, end - i);
        i = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (platform::trim_white_space(line.substr(0, colon)) != "model name") continue;
        const std::string_view raw = line.substr(colon + 1);
        if (!platform::valid_utf8(raw)) return std::nullopt;
        const std::string_view value = platform::trim_white_space(raw);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// Rounds down to whole GiB, so one byte short of 16 GiB gives 15. Zero means unknown and is taken
// as 16.
std::uint64_t ram_gb_from_bytes(std::uint64_t bytes) {
    const std::uint64_t gb = bytes >> 30;
    return bytes == 0 ? 16 : gb;
}

// The kernel's usable total leaves out memory it reserved at boot, which could push a 16 GB
// machine down to 15. Counting online memory blocks avoids that: a block size of 8000000
// (hexadecimal, 128 MiB) and 128 blocks online give 16 GiB. Whenever the count cannot be made,
// `usable` is returned.
std::uint64_t installed_memory_bytes(const fs::path & memory_dir, std::uint64_t usable) {
    const auto size_text = platform::read_file(memory_dir / "block_size_bytes");
    if (!size_text) return usable;
    const std::string_view hex = platform::trim_white_space(*size_text);
    std::uint64_t block = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), block, 16);
    // The whole text must be one hexadecimal number. Zero is refused too, since the overflow check
    // below divides by it.
    if (error != std::errc{} || end != hex.data() + hex.size() || block == 0) return usable;
    std::error_code ec;
    std::uint64_t online = 0;
    for (fs::directory_iterator it(memory_dir, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Keeps names such as "memory12" and passes over other entries of the folder,
        // "block_size_bytes" among them.
        if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
        if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
        // A block without an "online" file cannot be taken offline: it is in use.
        const auto state = platform::read_file(it->path() / "online");
        if (!state || platform::trim_white_space(*state) == "1") ++online;
    }
    // An error partway leaves the count too low, so it is dropped.
    if (ec || online > UINT64_MAX / block) return usable;
    return std::max(online * block, usable);
}

std::uint64_t system_ram_gb() {
    struct sysinfo si {};
    // totalram counts units of mem_unit bytes, not always single bytes.
    const std::uint64_t usable = ::sysinfo(&si) == 0 ? static_cast<std::uint64_t>(si.totalram) * si.mem_unit : 0;
    if (usable == 0) return 16;
    return ram_gb_from_bytes(installed_memory_bytes("/sys/devices/system/memory", usable));
}

std::uint32_t system_major() { return 26; }

std::optional<std::uint64_t> free_space_bytes(const fs::path & path) { return models::free_space_bytes(path); }

SystemFacts read_system() {
    SystemFacts f;
    if (auto text = platform::read_file("/proc/cpuinfo")) f.chip = chip_from_cpuinfo(*text);
    f.ram_gb = system_ram_gb();
    f.free_disk = free_space_bytes(settings::data_dir() / "models");
    struct utsname u {};
    const bool named = ::uname(&u) == 0;
    if (named && u.machine[0]) f.arch = std::string(u.machine);
    if (auto text = platform::read_file("/etc/os-release")) {
        f.system = os_release_value(*text, "NAME");
        f.system_version = os_release_value(*text, "VERSION_ID");
    }
    // Without os-release, the kernel's own name and release.
    if (!f.system && named && u.sysname[0]) {
        f.system = std::string(u.sysname);
        // A VERSION_ID already found is kept, even where NAME was missing.
        if (!f.system_version && u.release[0]) f.system_version = std::string(u.release);
    }
    f.separator_present = platform::find_helper("parlsift").has_value();
    return f;
}

ModelFacts read_model_facts() {
    ModelFacts f;
    // A model that failed to load, or that cannot be one, is no model to use.
    const engine::EngineState state = engine::engine_state();
    f.engine_has_model = state.engine.has_value() && !state.problem;
    f.missing_bytes = models::missing_bytes(models::SPEECH);
    f.downloadable = !models::unavailable(models::SPEECH).has_value();
    return f;
}

Machine machine_profile() { return profile(read_system(), read_model_facts()); }

}  // namespace hardware
