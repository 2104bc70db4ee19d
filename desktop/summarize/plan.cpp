/*
 * Turns the summary settings into an ordered list of engines, and derives from it who receives the
 * text, a revision that ties consent to those settings, and the sentences shown to the user. A
 * mode that names one engine gives a strict plan; otherwise the automatic list is built.
 * Recipients, revision and wording all start from the same plan function, so equal settings
 * describe the same route that the pipeline takes. The revision mixes in a salt shared by the
 * whole process, so callers must fetch it again after a restart.
 */
#include "summarize/plan.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "intelligence/intelligence.h"
#include "summarize/endpoint_base.h"
#include "summarize/values.h"

namespace summarize {

// Any id other than "codex" reads as Claude Code; the plan creates agents with these two ids
// alone.
std::string agent_name(const std::string & harness) { return harness == "codex" ? "Codex" : "Claude Code"; }

std::string debug_form(const Engine & e) {
    switch (e.kind) {
        case Engine::Apple: return "Apple";
        case Engine::Endpoint: return "Endpoint";
        case Engine::Extract: return "Extract";
        case Engine::Agent: return e.value == "codex" ? "Agent(Codex)" : "Agent(ClaudeCode)";
        case Engine::Cli: {
            std::string quoted = "\"";
            for (const char c : e.value) {
                // A backslash goes before each quote or backslash, so the command say "hi" is
                // logged as Cli("say \"hi\"").
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return "Cli(" + quoted + "\")";
        }
    }
    return "Extract";
}

std::string debug_list(const std::vector<std::string> & items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (const char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

SummaryPlan plan(const LlmConfig & c) {
    const std::string mode = known_mode(c.mode);
    // Without a command the plan is strict but empty, so callers must check for engines before
    // taking the first one.
    if (mode == "cli") return {c.cli ? std::vector{Engine::cli(*c.cli)} : std::vector<Engine>{}, true};
    if (mode == "apple") return {{Engine::apple()}, true};
    if (mode == "codex") return {{Engine::agent("codex")}, true};
    if (mode == "claude-code") return {{Engine::agent("claude-code")}, true};
    if (mode == "extract") return {{Engine::extract()}, true};
    if (mode == "endpoint") return {{Engine::endpoint()}, true};
    SummaryPlan p;
    p.engines.push_back(Engine::apple());
    // Automatic mode includes the endpoint when no base is set, which means the default local
    // address, or when the base is on loopback. A remote base is left out here and needs the
    // endpoint mode, so an automatic plan has no recipients.
    if (!c.base || endpoint_is_loopback(*c.base)) p.engines.push_back(Engine::endpoint());
    p.engines.push_back(Engine::extract());
    return p;
}

std::vector<std::string> SummaryPlan::recipients(const LlmConfig & c) const {
    std::vector<std::string> out;
    // Drops duplicates while keeping the order of first appearance.
    auto add = [&](std::string name) {
        for (const auto & n : out)
            if (n == name) return;
        out.push_back(std::move(name));
    };
    for (const auto & e : engines) {
        switch (e.kind) {
            case Engine::Apple:
            case Engine::Extract: break;
            case Engine::Agent: add(agent_name(e.value)); break;
            case Engine::Cli: add(cli_name(e.value)); break;
            case Engine::Endpoint:
                // A missing base stands for the default local address, so there is no outside
                // recipient to name.
                if (c.base && !endpoint_is_loopback(*c.base)) add(safe_endpoint_label(*c.base));
                break;
        }
    }
    return out;
}

namespace {

using Salt = std::array<unsigned char, 16>;

// Filled once per process; call_once makes other threads wait until the salt is complete, so all
// revisions of one run use the same bytes.
const Salt & revision_salt() {
    static Salt salt;
    static std::once_flag once;
    std::call_once(once, [] {
        if (::getentropy(salt.data(), salt.size()) == 0) return;
        // No random source: the time and the process id still differ between runs.
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        const auto t = static_cast<std::uint64_t>(ns);
        // Low byte first: bytes 0 to 7 hold the time, 8 to 11 the process id and 12 to 15 zeros.
        // Process id 0x1234 gives 0x34, 0x12, 0, 0.
        for (int i = 0; i < 8; ++i) salt[i] = static_cast<unsigned char>(t >> (8 * i));
        const auto pid = static_cast<std::uint32_t>(::getpid());
        for (int i = 0; i < 4; ++i) salt[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
        for (int i = 12; i < 16; ++i) salt[i] = 0;
    });
    return salt;
}

struct Digest {
    crypto_hash_sha256_state st;
    Digest() { crypto_hash_sha256_init(&st); }
    void bytes(const void * p, std::size_t n) { crypto_hash_sha256_update(&st, static_cast<const unsigned char *>(p), n); }
    // Feeds the name, a zero byte, the value and 0x1E, so the text "cli" with value "x" is hashed
    // as cli 00 x 1E. The separators mark where one item ends and the next begins. An absent value
    // adds the same bytes as an empty one.
    void item(std::string_view name, const std::optional<std::string> & value) {
        bytes(name.data(), name.size());
        const unsigned char nul = 0x00, rs = 0x1E;
        bytes(&nul, 1);
        if (value) bytes(value->data(), value->size());
        bytes(&rs, 1);
    }
};

}  // namespace

std::string SummaryPlan::revision(const LlmConfig & c) const {
    Digest d;
    const Salt & salt = revision_salt();
    d.bytes(salt.data(), salt.size());
    const unsigned char flag = strict ? 1 : 0;
    d.bytes(&flag, 1);
    // Engines are hashed in plan order, each with the settings it depends on. A new endpoint key
    // changes the revision of a plan with an endpoint, but not that of a cli plan.
    for (const auto & e : engines) {
        switch (e.kind) {
            case Engine::Apple: d.item("apple", std::nullopt); break;
            case Engine::Extract: d.item("extract", std::nullopt); break;
            case Engine::Cli: d.item("cli", e.value); break;
            case Engine::Endpoint:
                d.item("endpoint", c.base);
                d.item("model", c.model);
                d.item("key", c.key);
                break;
            case Engine::Agent:
                d.item("agent", e.value);
                d.item("as", LlmConfig::of(c.identities, e.value));
                d.item("model", LlmConfig::of(c.agent_models, e.value));
                break;
        }
    }
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&d.st, out);
    static const char * hex = "0123456789abcdef";
    std::string text;
    // Takes the first 8 digest bytes, high half first: 0x4f becomes "4f", and 8 bytes make 16
    // digits.
    for (int i = 0; i < 8; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

std::string plan_revision(const LlmConfig & c) { return plan(c).revision(c); }

std::vector<std::string> sends_text_to(const LlmConfig & c) { return plan(c).recipients(c); }

std::string endpoint_handling(const std::optional<std::string> & base) {
    const std::string label = safe_endpoint_label(base.value_or(std::string(kDefaultBase)));
    if (endpoint_is_loopback(base.value_or(std::string(kDefaultBase))))
        return "The summarizer uses " + label + " on loopback. The text stays on this machine.";
    return "The summarizer sends the meeting text to the external endpoint at " + label + ".";
}

std::string data_handling_for(const LlmConfig & c, bool on_device_built) {
    const SummaryPlan p = plan(c);
    if (p.strict) {
        if (p.engines.empty())
            return "The Ossler passes the full text to the configured CLI (the configured CLI). That CLI may send it to its "
                   "provider.";
        const Engine & e = p.engines.front();
        // Each engine kind returns from this switch, so a strict plan with an engine does not
        // reach the automatic wording below.
        switch (e.kind) {
            case Engine::Apple: return "Apple Intelligence writes the summary on this machine. The text stays on this machine.";
            case Engine::Agent: {
                const std::string name = agent_name(e.value);
                return "The Ossler passes the full text to " + name + " on this machine, with no tools and no MCP servers. " +
                       name + " sends it to its provider to write the summary.";
            }
            case Engine::Cli:
                return "The Ossler passes the full text to the configured CLI (" + program_word(e.value) +
                       "). That CLI may send it to its provider.";
            case Engine::Endpoint: return endpoint_handling(c.base);
            case Engine::Extract: return "Plain extract is selected. The text stays on this machine.";
        }
    }
    std::string parts;
    std::vector<Engine> steps;
    // Filtered before the wording is built, because the position picks the verb: without the
    // on-device model the endpoint moves to position 0 and reads "first tries" instead of "then
    // tries".
    for (const Engine & e : p.engines)
        if (e.kind != Engine::Apple || on_device_built) steps.push_back(e);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) parts += ", ";
        switch (steps[i].kind) {
            case Engine::Apple: parts += std::string(i ? "then asks" : "first asks") + " Apple Intelligence on this machine"; break;
            case Engine::Endpoint: {
                // The endpoint's sentence goes on inside the list: without its
                // own full stop before the next part's comma.
                std::string sentence = endpoint_handling(c.base);
                if (i + 1 < steps.size() && sentence.ends_with('.')) sentence.pop_back();
                parts += std::string(i ? "then tries" : "first tries") + " an endpoint: " + sentence;
                break;
            }
            case Engine::Extract: parts += "finally falls back to a plain local extract"; break;
            default: break;
        }
    }
    return "Automatic mode " + parts + "; the first engine that answers receives the text.";
}

std::string data_handling_for(const LlmConfig & c) {
    return data_handling_for(c, intelligence::availability().in_this_copy());
}

Disclosure disclosure_for(const LlmConfig & c) {
    const SummaryPlan p = plan(c);
    Disclosure d;
    d.handling = data_handling_for(c);
    // Mirrors the check in summarize_with, which compares revisions when the plan has recipients;
    // for a local plan the caller has nothing to send back.
    if (!p.recipients(c).empty()) d.revision = p.revision(c);
    return d;
}

}  // namespace summarize
