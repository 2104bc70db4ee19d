#include "hardware/machine.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include "engine/resolve.h"
#include "models/fetch.h"
#include "models/speech.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace hardware {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSpareBytes = 64ull * 1024 * 1024;

}  // namespace

commands::Json Machine::to_json() const {
    commands::Json j = commands::Json::object();
    j["appleSilicon"] = appleSilicon;
    j["chip"] = chip ? commands::Json(*chip) : commands::Json(nullptr);
    j["ramGb"] = ramGb;
    j["macosMajor"] = macosMajor;
    j["freeDiskBytes"] = freeDiskBytes ? commands::Json(*freeDiskBytes) : commands::Json(nullptr);
    j["live"] = live;
    j["liveReason"] = liveReason ? commands::Json(*liveReason) : commands::Json(nullptr);
    j["liveNeedsBytes"] = liveNeedsBytes;
    j["words"] = words;
    j["separatorSupported"] = separatorSupported;
    return j;
}

Machine profile(const SystemFacts & sys, const ModelFacts & model) {
    Machine m;
    m.chip = sys.chip;
    m.ramGb = sys.ram_gb;
    m.macosMajor = sys.system_major;
    m.freeDiskBytes = sys.free_disk;
    m.liveNeedsBytes = model.missing_bytes;
    const std::uint64_t need = model.missing_bytes > UINT64_MAX - kSpareBytes ? UINT64_MAX : model.missing_bytes + kSpareBytes;
    if (model.engine_has_model) {
        m.live = "ready";
    } else if (m.ramGb < 8) {
        m.live = "record_first";
        m.liveReason = "memory";
    } else if (model.missing_bytes > 0 && sys.free_disk && *sys.free_disk < need) {
        m.live = "record_first";
        m.liveReason = "disk";
    } else {
        m.live = "download";
    }
    m.words = m.ramGb > 15 ? "words.transcribe-2" : "words.transcribe-2-nano";
    m.separatorSupported = m.macosMajor > 14;
    m.appleSilicon = true;
    return m;
}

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

std::uint64_t ram_gb_from_bytes(std::uint64_t bytes) {
    const std::uint64_t gb = bytes >> 30;
    return bytes == 0 ? 16 : gb;
}

std::uint32_t system_major() { return 26; }

std::optional<std::uint64_t> free_space_bytes(const fs::path & path) { return models::free_space_bytes(path); }

SystemFacts read_system() {
    SystemFacts f;
    if (auto text = platform::read_file("/proc/cpuinfo")) f.chip = chip_from_cpuinfo(*text);
    struct sysinfo si {};
    f.ram_gb = ::sysinfo(&si) == 0 ? ram_gb_from_bytes(static_cast<std::uint64_t>(si.totalram) * si.mem_unit) : 16;
    f.system_major = system_major();
    f.free_disk = free_space_bytes(settings::data_dir() / "models");
    return f;
}

ModelFacts read_model_facts() {
    ModelFacts f;
    f.engine_has_model = engine::resolve().has_value();
    f.missing_bytes = models::missing_bytes(models::SPEECH);
    return f;
}

Machine machine_profile() { return profile(read_system(), read_model_facts()); }

}  // namespace hardware
