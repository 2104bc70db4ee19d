#include "launch/launch.h"

#include <cstdlib>
#include <mutex>

#include "i18n/i18n.h"
#include "platform/text.h"
#include "platform/url.h"

namespace launch {

namespace {

std::mutex g_mu;
std::optional<Launch> g_current;

// The trimmed value, or nothing for absent or blank values. A value that is
// no UTF-8 text is refused: taken for unset, the run would use the user's own
// data folder, vault or service. Its bytes are not repeated, since an address
// may hold a password.
platform::Result<std::optional<std::string>> trimmed(const Env & env, const char * name) {
    auto raw = env(name);
    if (!raw) return std::optional<std::string>();
    if (!platform::valid_utf8(*raw)) return platform::fail(std::string(name) + " is not valid UTF-8 text.");
    std::string_view t = platform::trim_white_space(*raw);
    if (t.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(t));
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The text without what would be a user name and password: the authority
// after "://" up to its last "@" (a text without "://" names no authority).
// A refused address is repeated to whoever reads standard error, which can
// be a log.
std::string without_user_info(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::string(text);
    const std::size_t start = sep + 3;
    const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
    std::string out(text);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) out.erase(start, at + 1);
    return out;
}

platform::Status read_address(const Env & env, const char * name, std::optional<std::string> & out) {
    auto read = trimmed(env, name);
    if (!read) return platform::fail(read.error());
    const auto & value = *read;
    if (!value) return {};
    auto url = platform::parse_url(*value);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
        return platform::fail(std::string(name) + " must be a web address that starts with http:// or https://. It is \"" +
                              without_user_info(*value) + "\".");
    // The text is kept as typed, so it must read the same to every reader.
    // The value is not repeated: it may hold a password.
    if (auto plain = platform::parse_web_address(*value); !plain)
        return platform::fail(std::string(name) + " must be a plain web address, but " + plain.error() + ".");
    out = strip_trailing_slashes(*value);
    return {};
}

platform::Status read_folder(const Env & env, const char * name, std::optional<std::filesystem::path> & out) {
    auto read = trimmed(env, name);
    if (!read) return platform::fail(read.error());
    const auto & value = *read;
    if (!value) return {};
    std::string path = *value;
    if (path.size() > 1) {
        path = strip_trailing_slashes(path);
        if (path.empty()) path.push_back('/');  // a run of slashes is the root
    }
    if (path.front() != '/')
        return platform::fail(std::string(name) + " must be an absolute folder path. It is \"" + *value + "\".");
    out = std::filesystem::path(path);
    return {};
}

// Major version: the text up to the first ".", an unsigned 32-bit decimal
// number with an optional leading "+".
std::optional<std::uint32_t> major_of(std::string_view v) {
    v = v.substr(0, v.find('.'));
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::uint64_t fnv1a(const std::string & bytes, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

Env process_env() {
    return [](const char * name) -> std::optional<std::string> {
        const char * v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

platform::Result<Launch> Launch::read(const Env & env) {
    Launch l;
    if (auto s = read_address(env, kAccountUrlVar, l.accountUrl); !s) return platform::fail(s.error());
    if (auto s = read_address(env, kServiceUrlVar, l.serviceUrl); !s) return platform::fail(s.error());
    if (auto s = read_folder(env, kVaultDirVar, l.vaultDir); !s) return platform::fail(s.error());
    if (auto s = read_folder(env, kDataDirVar, l.dataDir); !s) return platform::fail(s.error());
    return l;
}

std::optional<std::string> Launch::folder_fixed() const {
    if (!vaultDir) return std::nullopt;
    return i18n::fill(i18n::text_in(i18n::active(), "native.launch.fixed"), {{"variable", kVaultDirVar}});
}

std::filesystem::path Launch::vault_dir(const std::optional<std::filesystem::path> & stored,
                                        const std::filesystem::path & fallback) const {
    if (vaultDir) return *vaultDir;
    if (stored) return *stored;
    if (dataDir) return *dataDir / "Sessions";
    return fallback;
}

std::optional<std::array<std::uint8_t, 16>> Launch::webview_store() const {
    if (!dataDir) return std::nullopt;
    const std::string bytes = platform::lossy_utf8(dataDir->string());
    const std::uint64_t h1 = fnv1a(bytes, 0xcbf29ce484222325ull);
    const std::uint64_t h2 = fnv1a(bytes, 0x6c62272e07bb0142ull);
    std::array<std::uint8_t, 16> id{};
    for (int i = 0; i < 8; ++i) {
        id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
        id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
    }
    return id;
}

commands::Json Launch::to_json() const {
    commands::Json j = commands::Json::object();
    const auto text = [](const auto & v) -> commands::Json {
        if (!v) return nullptr;
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
        else return platform::lossy_utf8(v->string());
    };
    j["accountUrl"] = text(accountUrl);
    j["serviceUrl"] = text(serviceUrl);
    j["vaultDir"] = text(vaultDir);
    j["dataDir"] = text(dataDir);
    return j;
}

platform::Status check(const Env & env, const VersionReader & version) {
    auto read = Launch::read(env);
    if (!read) return platform::fail(read.error());
    if (read->dataDir && version) {
        const std::string head = std::string(kDataDirVar) + " needs macOS 14 or later. ";
        const std::string tail = " Start the Ossler without that variable, or use macOS 14 or later.";
        auto text = version();
        std::optional<std::uint32_t> major;
        std::string trimmed_text;
        if (text) {
            trimmed_text = std::string(platform::trim_white_space(platform::lossy_utf8(*text)));
            if (!trimmed_text.empty()) major = major_of(trimmed_text);
        }
        if (!major)
            return platform::fail(head + "The Ossler cannot read the macOS version, so it cannot keep the run's web storage apart." + tail);
        if (*major < 14)
            return platform::fail(head + "On macOS " + trimmed_text + ", the run would use the web storage of your own Ossler." + tail);
    }
    std::lock_guard lock(g_mu);
    if (!g_current) g_current = std::move(read.value());
    return {};
}

const Launch & current() {
    std::lock_guard lock(g_mu);
    if (!g_current) {
        auto read = Launch::read(process_env());
        g_current = read ? std::move(read.value()) : Launch{};
    }
    return *g_current;
}

}  // namespace launch
