/*
 * Turns a run's switches into the argument list, working folder and environment of a Claude Code
 * or Codex process; nothing is started here. launch and summary_launch choose the arguments by
 * harness, and codex_common holds the part both kinds of Codex run share. Service names reach the
 * command lines through claude_key and codex_server_key, and service_collision compares names
 * through those same functions. A change to either key function therefore changes both what is
 * allowed and which names are refused as ambiguous.
 */
#include "harness/launch.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace harness {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. A byte of 0x80 or above is not
// a key character, so a non-ASCII letter is replaced or quoted by the callers.
bool key_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The byte length of the UTF-8 sequence that starts at text[i]; 1 for a
// byte that starts no well-formed sequence.
std::size_t char_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0xA4 matches no pattern and counts as one.
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text, or malformed, also counts as one byte, so a
    // caller advancing by the result always moves on and never passes the end.
    if (i + n > text.size() || !platform::valid_utf8(text.substr(i, n))) return 1;
    return n;
}

bool contains(const std::vector<std::string> & list, const std::string & s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// codex_common turns each of these into its own --disable pair, for summary runs as well as
// ordinary ones.
const char * const kCodexDisabled[] = {"shell_tool", "unified_exec", "apps", "plugins", "view_image", "image_generation"};

void add(std::vector<std::string> & args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
}

// The Codex arguments every run shares, up to and including the sandbox.
void codex_common(std::vector<std::string> & args, const std::filesystem::path & workspace) {
    add(args, {"--skip-git-repo-check", "--ephemeral", "--json", "-o", (workspace / std::string(kAnswerFile)).string(),
               "-C", workspace.string(), "--sandbox", "read-only"});
    for (const char * feature : kCodexDisabled) add(args, {"--disable", feature});
}

void override_(std::vector<std::string> & args, const std::string & key, const std::string & value) {
    add(args, {"-c", key + "=" + value});
}

// An owned string, because the "mcp__" + and "mcp_servers." + concatenations below do not accept a
// string_view.
const std::string kRun(kRunServer);

Launch claude_launch(const std::string & run_address, const Switches & sw, const std::filesystem::path & workspace,
                     const EnvPairs & env) {
    Launch l;
    auto & a = l.args;
    a.push_back("-p");
    // The run's working folder may be the folder it reads, whose project
    // settings (hooks, MCP servers) would run commands of their own. Without
    // a service of the user's, restricted mode keeps every settings file and
    // every other MCP server out; with one, only the user's own settings are
    // read, where that service is configured.
    if (sw.services.empty())
        add(a, {"--restricted", "--strict-mcp-config"});
    else
        add(a, {"--setting-sources", "user"});
    // The run's own server is passed inline as one line of JSON. The replace handler matters for
    // an address with invalid UTF-8: dump would throw with its default handler, while here the bad
    // bytes are substituted.
    const nlohmann::json config = {{"mcpServers", {{kRun, {{"type", "http"}, {"url", run_address}}}}}};
    add(a, {"--mcp-config", config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});

    // This list sets which built-in tools exist for the run. The folder switch brings the reading
    // tools and the web switch the two web tools; --tools is passed even when neither is set.
    std::vector<std::string> tools;
    if (sw.folder) tools.insert(tools.end(), {"Read", "Grep", "Glob"});
    if (sw.web) tools.insert(tools.end(), {"WebSearch", "WebFetch"});
    add(a, {"--tools", platform::joined(tools, ",")});

    // The dontAsk mode below leaves no one to approve a call, so what the run needs is named up
    // front. A service "my files" adds mcp__my_files after the run server's own entry.
    std::vector<std::string> allowed{"mcp__" + kRun};
    std::vector<std::string> allowed_keys;
    for (const auto & s : sw.services) {
        allowed_keys.push_back(claude_key(s));
        allowed.push_back("mcp__" + allowed_keys.back());
    }
    if (sw.web) allowed.insert(allowed.end(), {"WebSearch", "WebFetch"});
    add(a, {"--allowedTools", platform::joined(allowed, ",")});

    std::vector<std::string> denied_keys;
    // Known services are compared by key, not by name. If "a b" is allowed and "a.b" is merely
    // known, both have the key a_b, and denying it would hit the allowed service too, so it is
    // left out. The second test keeps a key from being listed twice.
    for (const auto & s : sw.known) {
        const std::string key = claude_key(s);
        if (!contains(allowed_keys, key) && !contains(denied_keys, key)) denied_keys.push_back(key);
    }
    if (!denied_keys.empty()) {
        std::vector<std::string> denied;
        for (const auto & k : denied_keys) denied.push_back("mcp__" + k);
        add(a, {"--disallowedTools", platform::joined(denied, ",")});
    }
    if (sw.folder) add(a, {"--add-dir", *sw.folder});
    add(a, {"--permission-mode", "dontAsk", "--no-session-persistence", "--output-format", "stream-json", "--verbose"});
    // With a folder to read, the process works inside it; otherwise it starts in the workspace.
    l.folder = sw.folder ? std::filesystem::path(*sw.folder) : workspace;
    l.env = env;
    return l;
}

Launch codex_launch(const std::string & run_address, const Switches & sw, const std::filesystem::path & workspace,
                    const EnvPairs & env) {
    Launch l;
    auto & a = l.args;
    a.push_back("exec");
    // The user's configuration is skipped as a whole unless one of its services is allowed. In
    // that case it has to be read, and the loops below narrow it down.
    if (sw.services.empty()) a.push_back("--ignore-user-config");
    codex_common(a, workspace);
    override_(a, "web_search", toml_string(sw.web ? "live" : "disabled"));
    // The -c value is TOML, so the address goes through toml_string and arrives with its quotes.
    override_(a, "mcp_servers." + kRun + ".url", toml_string(run_address));
    override_(a, "mcp_servers." + kRun + ".default_tools_approval_mode", toml_string("approve"));
    if (!sw.services.empty()) {
        for (const auto & s : sw.services)
            override_(a, "mcp_servers." + codex_server_key(s) + ".default_tools_approval_mode", toml_string("approve"));
        std::vector<std::string> off;
        // Once the user's configuration is read, its other services would come along, so each
        // known one that is not allowed is switched off by name. The off list drops repeats in
        // known.
        for (const auto & s : sw.known) {
            if (contains(sw.services, s) || contains(off, s)) continue;
            off.push_back(s);
            override_(a, "mcp_servers." + codex_server_key(s) + ".enabled", "false");
        }
    }
    l.folder = workspace;
    l.env = env;
    return l;
}

}  // namespace

// Replaces each character outside the key set with one underscore, however many bytes it has:
// "Büro 2" becomes B_ro_2, since ü is skipped as a two-byte sequence. The mapping loses
// information, which is why service_collision exists.
std::string claude_key(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (key_char(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '_';
            i += char_length(name, i);
        }
    }
    return out;
}

// A name made of key characters stands bare; others are quoted. Without the quotes the dot in
// "my.files" would split the override's path into two nested keys. An empty name is quoted as
// well, since TOML has no empty bare key.
std::string codex_server_key(std::string_view name) {
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return key_char(static_cast<unsigned char>(c));
    });
    return bare ? std::string(name) : toml_string(name);
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            // A control character cannot stand in a TOML basic string.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

Launch launch(Harness h, const std::string & run_address, const Switches & switches,
              const std::filesystem::path & workspace, const EnvPairs & env) {
    return h == Harness::ClaudeCode ? claude_launch(run_address, switches, workspace, env)
                                    : codex_launch(run_address, switches, workspace, env);
}

Launch summary_launch(Harness h, const std::optional<std::string> & model, const std::filesystem::path & workspace,
                      const EnvPairs & env) {
    Launch l;
    auto & a = l.args;
    if (h == Harness::ClaudeCode) {
        add(a, {"-p", "--restricted", "--strict-mcp-config", "--tools", "", "--permission-mode", "dontAsk",
                "--no-session-persistence", "--output-format", "stream-json", "--verbose"});
    } else {
        add(a, {"exec", "--ignore-user-config"});
        codex_common(a, workspace);
        override_(a, "web_search", toml_string("disabled"));
    }
    // Without a model no flag is passed, and the choice stays with the program.
    if (model) add(a, {"--model", *model});
    l.folder = workspace;
    l.env = env;
    return l;
}

// Looks for clashes after names have become keys. For Claude Code "a b" and "a.b" clash, both
// being a_b; for Codex they stay apart as quoted keys. The run server is checked against all known
// services, even ones this run does not allow.
std::optional<std::string> service_collision(Harness h, const std::vector<std::string> & allowed,
                                             const std::vector<std::string> & known) {
    const auto key = [h](std::string_view name) {
        return h == Harness::Codex ? codex_server_key(name) : claude_key(name);
    };
    const std::string name(display_name(h));
    const std::string run_key = key(kRunServer);
    for (const auto & q : known)
        if (key(q) == run_key)
            return name + " has a service named " + q +
                   ". Tavelle cannot tell it apart from the Ossler's own run server. Rename the service.";
    // At least one of the pair must be allowed. Two services that are merely known may share a
    // key, as both are shut out together. Equal names are skipped because an allowed service
    // normally appears in known too.
    for (const auto & p : allowed)
        for (const auto & q : known)
            if (q != p && key(p) == key(q))
                return "Two services of " + name + " have names that Tavelle cannot tell apart: " + p + " and " + q +
                       ". Rename one.";
    return std::nullopt;
}

}  // namespace harness
