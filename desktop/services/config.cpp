/*
 * Reads and writes the service settings as one small JSON file in the data folder. Text passes
 * through parse and from_json, and field places each value; a wrong value is thrown as
 * TypeMismatch, and load turns an unusable file into the defaults. Saving serialises the whole
 * record and replaces the file in one step.
 */
#include "services/config.h"

#include "commands/call.h"
#include "commands/strict_json.h"
#include "platform/atomic_file.h"
#include "settings/settings.h"

namespace services {

namespace {

using commands::Json;
using commands::TypeMismatch;

std::filesystem::path file() { return settings::data_dir() / "services.json"; }

std::uint16_t port(const Json & v) {
    // Each integer kind is checked at 64 bits before narrowing, so 70000 reaches the last throw
    // instead of wrapping to 4464.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= 65535) return static_cast<std::uint16_t>(n);
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    } else {
        throw TypeMismatch(commands::invalid_type(v, "u16"));
    }
    throw TypeMismatch("invalid value: " + commands::describe(v) + ", expected u16");
}

// The index is the position in the name list that from_json passes to read_record, so the two must
// keep the same order.
void field(ServicesConfig & c, std::size_t i, const Json & v) {
    if (i == 0) c.twinServer = commands::as_bool(v);
    else if (i == 1) c.mcpServer = commands::as_bool(v);
    else c.mcpPort = port(v);
}

}  // namespace

Json to_json(const ServicesConfig & c) {
    Json j = Json::object();
    j["twinServer"] = c.twinServer;
    j["mcpServer"] = c.mcpServer;
    j["mcpPort"] = c.mcpPort;
    return j;
}

ServicesConfig from_json(const Json & v) {
    ServicesConfig c;
    commands::read_record(v, {"twinServer", "mcpServer", "mcpPort"}, "struct ServicesConfig",
                          [&](std::size_t i, const Json & f) { field(c, i, f); });
    return c;
}

std::optional<ServicesConfig> parse(std::string_view text) {
    // A key given twice in the record makes the text invalid.
    return commands::parse_record(text, from_json);
}

ServicesConfig load() {
    const auto text = platform::read_file(file());
    if (!text) return {};
    return parse(*text).value_or(ServicesConfig{});
}

platform::Status services_config_set(const ServicesConfig & c) {
    if (auto s = platform::create_dirs(settings::data_dir(), platform::kPrivateFolder); !s) return s;
    return platform::write_file_atomic(file(), to_json(c).dump(2), platform::kPrivateFile);
}

}  // namespace services
