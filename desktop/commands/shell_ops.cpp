#include "commands/shell_ops.h"

#include "i18n/i18n.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"

namespace commands {

std::optional<std::string> external_address(std::string_view url) {
    auto parsed = platform::parse_url(platform::trim_white_space(url));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
        return std::nullopt;
    return parsed->href();
}

platform::Status open_external(std::string_view url) {
    auto address = external_address(url);
    if (!address) return platform::fail("Only HTTP and HTTPS URLs can be opened externally.");
    return platform::spawn_detached({"xdg-open", {*address}, {}, {}});
}

platform::Result<std::string> decode_base64(std::string_view in) {
    const auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    const auto symbol = [&](const char * what, std::size_t offset) {
        return platform::fail(std::string(what) + std::to_string(static_cast<unsigned char>(in[offset])) + ", offset " +
                              std::to_string(offset) + ".");
    };
    // Symbols run up to the first "="; only "=" may follow.
    std::size_t symbols = in.find('=');
    if (symbols == std::string_view::npos) symbols = in.size();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i < symbols ? value(static_cast<unsigned char>(in[i])) < 0 : in[i] != '=')
            return symbol("Invalid symbol ", i < symbols ? i : symbols);
    }
    const std::size_t rem = symbols % 4;
    if (rem == 1) return platform::fail(std::string("Invalid input length: ").append(std::to_string(in.size())));
    const std::size_t padding = in.size() - symbols;
    if (padding != (4 - rem) % 4) return platform::fail("Invalid padding");
    if (rem != 0) {
        const int last = value(static_cast<unsigned char>(in[symbols - 1]));
        if ((rem == 2 && (last & 0x0F) != 0) || (rem == 3 && (last & 0x03) != 0))
            return symbol("Invalid last symbol ", symbols - 1);
    }
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(in[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

Json engine_status_record(const std::optional<EngineFound> & found) {
    Json j = Json::object();
    j["ready"] = found.has_value();
    j["flavor"] = found ? Json(platform::lossy_utf8(found->flavor)) : Json(nullptr);
    j["model"] = found ? Json(platform::lossy_utf8(found->model)) : Json(nullptr);
    j["hint"] = found ? Json(nullptr) : Json(i18n::text("native.engine.missing"));
    return j;
}

}  // namespace commands
