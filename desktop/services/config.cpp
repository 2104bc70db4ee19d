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

bool boolean(const Json & v) {
    if (!v.is_boolean()) throw TypeMismatch(commands::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::uint16_t port(const Json & v) {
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

void field(ServicesConfig & c, std::size_t i, const Json & v) {
    if (i == 0) c.twinServer = boolean(v);
    else if (i == 1) c.mcpServer = boolean(v);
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
    static constexpr const char * kKeys[3] = {"twinServer", "mcpServer", "mcpPort"};
    ServicesConfig c;
    if (v.is_object()) {
        for (std::size_t i = 0; i < 3; ++i)
            if (auto it = v.find(kKeys[i]); it != v.end()) field(c, i, *it);
    } else if (v.is_array()) {
        if (v.size() > 3)
            throw TypeMismatch("invalid length " + std::to_string(v.size()) + ", expected struct ServicesConfig with 3 elements");
        for (std::size_t i = 0; i < v.size(); ++i) field(c, i, v[i]);
    } else {
        throw TypeMismatch(commands::invalid_type(v, "struct ServicesConfig"));
    }
    return c;
}

std::optional<ServicesConfig> parse(std::string_view text) {
    // A key given twice in the record makes the text invalid.
    const auto v = commands::parse_strict(text);
    if (!v) return std::nullopt;
    try {
        return from_json(*v);
    } catch (const std::exception &) {
        return std::nullopt;
    }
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
