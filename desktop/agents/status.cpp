/*
 * Finds each agent program, asks it for its version and sign-in state, and combines the answers
 * with the stored settings into the list the interface shows. status calls probe for the two
 * harnesses side by side; probe answers from a shared cache or runs probe_now, which starts the
 * programs and hands their output to the small text readers below. The cache is the only state
 * shared between threads, and its mutex is held just for looking up and storing, not while
 * programs run. Environment and identity are built from the settings alone, without a probe.
 */
#include "agents/status.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "agents/capture.h"
#include "harness/cli_path.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace agents {

using Clock = std::chrono::steady_clock;

namespace {

struct ProbeCache {
    // Guards entries, which hold at most one probe per harness because probe removes the old one
    // before it appends.
    std::mutex m;
    std::vector<std::pair<Harness, Probe>> entries;
};

ProbeCache & cache() {
    static auto * c = new ProbeCache;
    return *c;
}

bool is_file(const std::string & path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Probe probe_now(Harness h) {
    const AgentsSettings all = load();
    const HarnessSettings & s = all.of(h);
    const auto env = env_for(h, s);
    const auto work = workspace();
    Probe p;
    // A configured command that is not a file is not replaced by a lookup: the program stays empty
    // and the harness counts as not installed.
    if (!s.command) {
        const std::string lookup = "command -v " + std::string(harness::program_name(h));
        const auto found = capture_in(login_shell(), {"-lc", lookup}, work, {{"PATH", harness::cli_path()}}, 10,
                                      harness::RUNS);
        if (found && found->success) p.program = program_from_lookup(found->text);
    } else if (is_file(*s.command)) {
        p.program = *s.command;
    }
    if (p.program) {
        // A failed version call only leaves the version empty; the program still counts as
        // installed and the sign-in check still runs.
        if (auto v = capture_in(*p.program, {"--version"}, work, env, 15, harness::RUNS); v && v->success)
            p.version = version_from(v->text);
        if (h == Harness::ClaudeCode) {
            const auto st = capture_in(*p.program, {"auth", "status"}, work, env, 15, harness::RUNS);
            // Claude Code is judged by what it printed, whatever success says; Codex below is
            // judged by success alone and its text is not read.
            p.signed_in = st && claude_logged_in(st->text);
        } else {
            const auto st = capture_in(*p.program, {"login", "status"}, work, env, 15, harness::RUNS);
            p.signed_in = st && st->success;
        }
    }
    // Taken after the programs have answered, so a slow probe does not use up its own time in the
    // cache.
    p.at = Clock::now();
    return p;
}

}  // namespace

std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The "<=" lets a start just past a final "\n" through once more, which gives the last empty
    // line: "a\r\nb\n" becomes "a", "b" and "". Empty text gives one empty line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

nlohmann::ordered_json to_json(const AgentStatus & s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = std::string(harness::id(s.harness));
    j["name"] = std::string(harness::display_name(s.harness));
    j["installed"] = s.installed;
    j["signedIn"] = s.signed_in;
    if (s.version) j["version"] = *s.version;
    j["enabled"] = s.enabled;
    j["ready"] = s.ready;
    j["supportsFolder"] = harness::supports_folder(s.harness);
    return j;
}

std::string login_shell() {
    // The account's own shell comes before SHELL, which may be unset or differ in the environment
    // this process was given; /bin/sh is the last resort.
    if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
    if (const passwd * pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
    if (const char * sh = std::getenv("SHELL"); sh && *sh) return sh;
    return "/bin/sh";
}

std::optional<std::string> program_from_lookup(const std::string & output) {
    const auto lines = lines_of(output);
    // Read from the end because a login shell's profile may print before the answer. For
    // "Welcome\n/usr/local/bin/codex\n" the empty last line is skipped and the path is tested. If
    // that file does not exist the search stops, and earlier paths are not tried.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = platform::valid_utf8(*it) ? std::string(platform::trim_white_space(*it)) : *it;
        if (line.empty() || line[0] != '/') continue;
        if (is_file(line)) return line;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> version_from(const std::string & output) {
    if (!platform::valid_utf8(output)) return std::nullopt;
    // In "codex-cli 0.30.1" the first word fails because it begins with a letter, and the second
    // is the answer. "v1.2.3," loses the "v" and the comma and gives "1.2.3"; a bare "2" fails for
    // want of a dot.
    const auto version_in = [](std::string_view word) -> std::optional<std::string> {
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        const auto keep = [](char c) { return ascii_alnum(c) || c == '.'; };
        while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
        while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
        if (!word.empty() && word.front() >= '0' && word.front() <= '9' && word.find('.') != std::string_view::npos)
            return std::string(word);
        return std::nullopt;
    };
    for (const auto & line : lines_of(output)) {
        std::size_t i = 0, start = std::string::npos;
        while (true) {
            std::size_t next = i;
            // The end of the line counts as a space, so a word that reaches it is closed and
            // tested too. next_char moves next past one whole character, which relies on the UTF-8
            // check above.
            const bool space = i == line.size() || platform::is_white_space(platform::next_char(line, next));
            if (space && start != std::string::npos) {
                if (auto v = version_in(std::string_view(line).substr(start, i - start))) return v;
                start = std::string::npos;
            } else if (!space && start == std::string::npos) {
                start = i;
            }
            if (i == line.size()) break;
            i = next;
        }
    }
    return std::nullopt;
}

bool claude_logged_in(const std::string & output) {
    if (!platform::valid_utf8(output)) return false;
    try {
        const auto j = nlohmann::json::parse(platform::trim_white_space(output));
        if (!j.is_object()) return false;
        const auto it = j.find("loggedIn");
        // The type is checked before the value is read, so the string "true" counts as signed out.
        // Output with other text around the JSON fails to parse and gives false as well.
        return it != j.end() && it->is_boolean() && it->get<bool>();
    } catch (const std::exception &) {
        return false;
    }
}

Probe probe(Harness h) {
    {
        std::lock_guard lock(cache().m);
        // Whole seconds are compared, fractions cut off: 29.9 s counts as 29 and is still served,
        // 30.0 s is not.
        for (const auto & [which, p] : cache().entries)
            if (which == h && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - p.at).count() <= 29)
                return p;
    }
    // Runs without the lock, so the two harnesses do not wait for each other. Two callers asking
    // for the same harness at once may both probe it; the later result replaces the earlier.
    Probe fresh = probe_now(h);
    std::lock_guard lock(cache().m);
    auto & list = cache().entries;
    list.erase(std::remove_if(list.begin(), list.end(), [h](const auto & e) { return e.first == h; }), list.end());
    list.emplace_back(h, fresh);
    return fresh;
}

void forget_probes() {
    std::lock_guard lock(cache().m);
    cache().entries.clear();
}

std::vector<AgentStatus> status() {
    const AgentsSettings settings = load();
    // Slot 0 is Claude Code and slot 1 Codex. The loop below pairs the slots with kHarnesses by
    // index, so that list must keep this order and length. Each thread writes only its own slot,
    // and both are read after the join.
    Probe probes[2];
    // When no second thread can start, the harnesses are probed in turn:
    // the status is the same, only slower.
    std::thread codex;
    try {
        codex = std::thread([&] { probes[1] = probe(Harness::Codex); });
    } catch (const std::system_error &) {
    }
    probes[0] = probe(Harness::ClaudeCode);
    if (codex.joinable())
        codex.join();
    else
        probes[1] = probe(Harness::Codex);
    std::vector<AgentStatus> out;
    for (std::size_t i = 0; i < harness::kHarnesses.size(); ++i) {
        const Harness h = harness::kHarnesses[i];
        AgentStatus s;
        s.harness = h;
        s.installed = probes[i].program.has_value();
        s.signed_in = probes[i].signed_in;
        s.version = probes[i].version;
        s.enabled = settings.of(h).enabled;
        s.ready = s.installed && s.signed_in && s.enabled;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Harness> ready() {
    std::vector<Harness> out;
    // Goes through the full status, so with an empty or old cache this call waits for the programs
    // to run.
    for (const auto & s : status())
        if (s.ready) out.push_back(s.harness);
    return out;
}

harness::EnvPairs env_for(Harness h, const HarnessSettings & settings) {
    harness::EnvPairs env{{"PATH", harness::cli_path()}};
    if (settings.config_dir) env.emplace_back(std::string(harness::config_variable(h)), *settings.config_dir);
    return env;
}

harness::EnvPairs harness_env(Harness h) { return env_for(h, load().of(h)); }

std::string identity(Harness h, const HarnessSettings & settings) {
    std::string out = "command=" + settings.command.value_or("");
    // PATH is part of the text, so a changed search path changes the identity even when the
    // settings stay the same.
    for (const auto & [name, value] : env_for(h, settings)) out += "\x1E" + name + "=" + value;
    return out;
}

std::string identity(Harness h) { return identity(h, load().of(h)); }

std::filesystem::path workspace() {
    const auto dir = settings::data_dir() / "agent-workspace";
    (void)platform::create_dirs(dir, platform::kPrivateFolder);
    return dir;
}

}  // namespace agents
