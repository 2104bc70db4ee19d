/*
 * Moves the agent settings between JSON text, the structs and the checked values that get stored.
 * load reads the text through parse and from_json and then drops paths that are not absolute. save
 * goes the other way: clean normalises and checks each harness, to_json gives the text to write,
 * then the probe and listing caches are emptied and the listeners run. Between calls the settings
 * live only on disk; the listener list stays in memory, guarded by one mutex.
 */
#include "agents/settings.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "agents/services.h"
#include "agents/status.h"
#include "commands/call.h"
#include "commands/strict_json.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace agents {

using Json = nlohmann::ordered_json;
using commands::as_bool;
using commands::as_opt_string;
using commands::as_strings;
using commands::read_record;

namespace {

RoomSwitches room_from(const Json & v) {
    RoomSwitches r;
    // The index handed to the callback is the place of the name in this list, so the list and the
    // choice below must keep the same order. An absent member leaves the struct's default
    // standing.
    read_record(v, {"transcript", "notes", "change"}, "struct RoomSwitches", [&](std::size_t i, const Json & f) {
        bool & target = i == 0 ? r.transcript : i == 1 ? r.notes : r.change;
        target = as_bool(f);
    });
    return r;
}

HarnessSettings harness_from(const Json & v) {
    HarnessSettings h;
    // The array form is read by position, so a new member belongs at the end. It also needs its
    // own case, or default would store it as the configDir.
    read_record(v, {"enabled", "room", "services", "web", "vault", "folder", "command", "configDir"},
                "struct HarnessSettings", [&](std::size_t i, const Json & f) {
                    switch (i) {
                        case 0: h.enabled = as_bool(f); break;
                        case 1: h.room = room_from(f); break;
                        case 2: h.services = as_strings(f); break;
                        case 3: h.web = as_bool(f); break;
                        case 4: h.vault = as_bool(f); break;
                        case 5: h.folder = as_opt_string(f); break;
                        case 6: h.command = as_opt_string(f); break;
                        default: h.config_dir = as_opt_string(f); break;
                    }
                });
    return h;
}

Json harness_json(const HarnessSettings & h) {
    // An ordered object keeps insertion order, so the order of these assignments is the order of
    // the members in the file and in the command replies.
    Json j = Json::object();
    j["enabled"] = h.enabled;
    j["room"] = Json{{"transcript", h.room.transcript}, {"notes", h.room.notes}, {"change", h.room.change}};
    j["services"] = h.services;
    j["web"] = h.web;
    j["vault"] = h.vault;
    if (h.folder) j["folder"] = *h.folder;
    if (h.command) j["command"] = *h.command;
    if (h.config_dir) j["configDir"] = *h.config_dir;
    return j;
}

std::string trimmed(std::string_view s) {
    // Text that is not valid UTF-8 comes back unchanged, outer spaces included.
    if (!platform::valid_utf8(s)) return std::string(s);
    return std::string(platform::trim_white_space(s));
}

bool absolute_dir(const std::string & p) {
    // With an error_code a missing or unreachable path answers false, where the plain overload
    // could throw.
    std::error_code ec;
    return std::filesystem::path(p).is_absolute() && std::filesystem::is_directory(p, ec);
}

bool absolute_file(const std::string & p) {
    std::error_code ec;
    return std::filesystem::path(p).is_absolute() && std::filesystem::is_regular_file(p, ec);
}

std::mutex listeners_mutex;
std::vector<std::function<void(const AgentsSettings &)>> & listeners() {
    // Never deleted, so the list is still there for code that runs while static objects are
    // destroyed at exit.
    static auto * list = new std::vector<std::function<void(const AgentsSettings &)>>;
    return *list;
}

// Cleans and checks one harness's part; the message of the first failed check.
std::optional<std::string> clean(Harness h, HarnessSettings & s) {
    const std::string name(harness::display_name(h));
    if (harness::supports_folder(h)) {
        if (s.folder) {
            // Only trimmed, not passed through cleared: "~/notes" stays as typed and is refused
            // because it is not absolute.
            std::string f = trimmed(*s.folder);
            if (f.empty()) {
                s.folder.reset();
            } else {
                if (!absolute_dir(f)) return i18n::message("native.agents.folderMissing", {{"folder", f}});
                s.folder = std::move(f);
            }
        }
    } else {
        // Dropped without a check, so a folder given for such a harness never makes the save fail,
        // even when it does not exist.
        s.folder.reset();
    }
    s.services = checked(s.services);
    s.command = cleared(s.command);
    if (s.command && !absolute_file(*s.command))
        return i18n::message("native.agents.programMissing", {{"command", *s.command}, {"name", name}});
    s.config_dir = cleared(s.config_dir);
    if (s.config_dir && !absolute_dir(*s.config_dir))
        return i18n::message("native.agents.configMissing", {{"path", *s.config_dir}, {"name", name}});
    return std::nullopt;
}

}  // namespace

std::filesystem::path settings_file() { return settings::data_dir() / "agents.json"; }

AgentsSettings from_json(const Json & v) {
    AgentsSettings s;
    read_record(v, {"claude-code", "codex"}, "struct AgentsSettings",
                [&](std::size_t i, const Json & f) { (i == 0 ? s.claude_code : s.codex) = harness_from(f); });
    return s;
}

Json to_json(const AgentsSettings & s) {
    Json j = Json::object();
    j["claude-code"] = harness_json(s.claude_code);
    j["codex"] = harness_json(s.codex);
    return j;
}

std::optional<AgentsSettings> parse(std::string_view text) {
    // A member given twice in one object makes the text invalid.
    return commands::parse_record(text, from_json);
}

AgentsSettings load() {
    const auto text = platform::read_file(settings_file());
    if (!text) return {};
    // Invalid text gives the defaults for both harnesses; no readable part of it is kept.
    AgentsSettings s = parse(*text).value_or(AgentsSettings{});
    // The settings command stores only absolute paths. A relative one (a
    // hand edit) would name whatever lies at that place below the folder a
    // process happens to work in, such as a program left in a shared folder
    // or settings of the folder a run reads: it counts as not given.
    const auto absolute = [](std::optional<std::string> & p) {
        if (p && !std::filesystem::path(*p).is_absolute()) p.reset();
    };
    for (Harness h : harness::kHarnesses) {
        absolute(s.of(h).command);
        absolute(s.of(h).config_dir);
        absolute(s.of(h).folder);
    }
    return s;
}

std::optional<std::string> cleared(const std::optional<std::string> & value) {
    if (!value) return std::nullopt;
    std::string v = trimmed(*value);
    if (v.empty()) return std::nullopt;
    // With HOME=/home/u/ the value "~/bin/codex" becomes "/home/u/bin/codex". Stripping the
    // slashes of HOME avoids a double one, and HOME=/ still gives "/bin/codex". Without a usable
    // HOME the "~/" stays, and clean then refuses the path as not absolute.
    if (v.rfind("~/", 0) == 0) {
        const char * home = std::getenv("HOME");
        if (home && *home && platform::valid_utf8(home)) {
            std::string base = home;
            while (!base.empty() && base.back() == '/') base.pop_back();
            return base + "/" + v.substr(2);
        }
    }
    return v;
}

std::vector<std::string> checked(const std::vector<std::string> & services) {
    std::vector<std::string> out;
    for (const auto & s : services) {
        if (trimmed(s).empty()) continue;
        // Compares the untrimmed text, so "a","a" becomes one entry while "a" and " a" both stay.
        if (std::find(out.begin(), out.end(), s) != out.end()) continue;
        out.push_back(s);
    }
    return out;
}

platform::Result<AgentsSettings> save(AgentsSettings s) {
    // Every harness is checked before anything is written, so a refusal of the second one leaves
    // the file, the caches and the listeners untouched.
    for (Harness h : harness::kHarnesses)
        if (auto refused = clean(h, s.of(h))) return platform::fail(std::move(*refused));
    if (auto made = platform::create_dirs(settings::data_dir(), platform::kPrivateFolder); !made) return platform::fail(made.error());
    if (auto written = platform::write_file_atomic(settings_file(), to_json(s).dump(2), platform::kPrivateFile); !written)
        return platform::fail(written.error());
    // Must follow the write: a fresh probe reads its settings from the file, and one run between
    // an earlier emptying and the write would cache the old settings again.
    forget_probes();
    forget_listings();
    std::vector<std::function<void(const AgentsSettings &)>> copy;
    {
        std::lock_guard lock(listeners_mutex);
        // The listeners are called from a copy, without the lock, so one of them may call on_saved
        // without a deadlock. A listener added during the round is first called at the next save.
        copy = listeners();
    }
    for (const auto & l : copy) l(s);
    return s;
}

void on_saved(std::function<void(const AgentsSettings &)> listener) {
    std::lock_guard lock(listeners_mutex);
    listeners().push_back(std::move(listener));
}

}  // namespace agents
