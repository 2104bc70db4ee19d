#include "settings/llm.h"

#include <cstdio>
#include <functional>
#include <mutex>

#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// Serialises every rewrite of llm.json in this process, so that moving a
// key out of the file never writes over a concurrent change.
std::mutex g_llm_write;

constexpr const char * kKeyLabel = "Tavelle Ossler summary API key";

std::mutex g_store_hook_lock;
std::function<void()> g_after_store;

// Tells the test hook that one write of the summary settings is done.
void after_store() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_store_hook_lock);
        hook = g_after_store;
    }
    if (hook) hook();
}

std::optional<std::string> non_empty_string(const nlohmann::json & obj, const char * name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string &>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_white_space(s)); }

// Moves a key member of the file into the keychain. With `lock_held` the
// caller already holds g_llm_write. Answers the key when it is still only in
// the file.
std::optional<std::string> move_key_to_keychain(const fs::path & path, bool lock_held) {
    std::unique_lock lock(g_llm_write, std::defer_lock);
    if (!lock_held) lock.lock();
    nlohmann::json obj = read_object(path);
    auto key = non_empty_string(obj, "key");
    if (!key) return std::nullopt;
    if (auto s = platform::keychain::set(summary_key_item(), kKeyLabel, *key); !s) {
        std::fprintf(stderr, "[settings] the summary API key stays in llm.json: the keychain refused it: %s\n",
                     s.error().c_str());
        return key;
    }
    obj.erase("key");
    if (auto s = write_object(path, obj); !s) {
        std::fprintf(stderr, "[settings] the summary API key is in the keychain, but llm.json still holds it: %s\n",
                     s.error().c_str());
        return std::nullopt;  // the keychain has it; the next read removes it from the file
    }
    std::fputs("[settings] moved the summary API key from llm.json into the keychain\n", stderr);
    return std::nullopt;
}

}  // namespace

platform::keychain::Item summary_key_item() { return keychain_item("llm-api-key"); }

fs::path llm_path() { return data_dir() / "llm.json"; }

std::string known_mode(std::string_view text) {
    const std::string t = trimmed(text);
    for (const char * m : {"apple", "claude-code", "codex", "endpoint", "extract", "cli"})
        if (t == m) return t;
    return "auto";
}

bool model_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '-') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("._:/@[]-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool endpoint_is_loopback(std::string_view a) {
    if (auto p = a.find("://"); p != std::string_view::npos) a.remove_prefix(p + 3);
    // The host ends the authority: an "@" in the query or fragment sets off
    // no user name.
    a = a.substr(0, a.find_first_of("/?#"));
    if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (a.substr(0, 5) == "[::1]") return true;
    a = a.substr(0, a.find(':'));
    std::string host;
    for (const char c : a) host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return host == "localhost" || host == "127.0.0.1";
}

namespace {

// Where the user name and password of an address would be: the authority up
// to its last "@"; nothing when it has no "@".
std::optional<std::pair<std::size_t, std::size_t>> user_info_span(std::string_view a) {
    const auto sep = a.find("://");
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const std::string_view authority = a.substr(start, a.find_first_of("/?#", start) - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(start, at + 1);
}

}  // namespace

bool base_has_user_info(std::string_view address) { return user_info_span(address).has_value(); }

std::string base_without_user_info(std::string_view address) {
    std::string out(address);
    if (const auto span = user_info_span(address)) out.erase(span->first, span->second);
    return out;
}

namespace {

LlmFile read_llm(const fs::path & path, bool lock_held) {
    LlmFile f;
    if (non_empty_string(read_object(path), "key")) f.leftover_key = move_key_to_keychain(path, lock_held);
    const nlohmann::json obj = read_object(path);
    f.base = non_empty_string(obj, "base");
    f.model = non_empty_string(obj, "model");
    f.cli = non_empty_string(obj, "cli");
    f.prompt = non_empty_string(obj, "prompt");
    if (auto m = obj.find("mode"); m != obj.end()) {
        f.mode = known_mode(m->is_string() ? m->get_ref<const std::string &>() : std::string());
    } else if (f.cli) {
        f.mode = "cli";
    } else if (f.base && !endpoint_is_loopback(*f.base)) {
        f.mode = "endpoint";
    } else {
        f.mode = "auto";
    }
    if (auto am = obj.find("agentModels"); am != obj.end() && am->is_object()) {
        for (const char * h : {"claude-code", "codex"}) {
            auto it = am->find(h);
            if (it == am->end() || !it->is_string()) continue;
            const std::string name = trimmed(it->get_ref<const std::string &>());
            if (model_name_ok(name)) f.agent_models.emplace_back(h, name);
        }
    }
    return f;
}

}  // namespace

LlmFile read_llm_file(const fs::path & path) { return read_llm(path, false); }

std::optional<std::string> summary_key(const fs::path & path) {
    const LlmFile f = read_llm_file(path);
    if (f.leftover_key) return f.leftover_key;
    auto stored = platform::keychain::get(summary_key_item());
    if (stored && *stored) return **stored;
    return std::nullopt;
}

platform::Status write_llm(const fs::path & path, const LlmRequest & rq) {
    // 0. A user name or password in the base would be stored and shown in
    // the clear, and sent with every request: the key has its own field.
    if (base_has_user_info(rq.base))
        return platform::fail(
            i18n::message("native.summarize.baseCredentials", {{"base", base_without_user_info(rq.base)}}));

    std::lock_guard lock(g_llm_write);
    const LlmFile current = read_llm(path, true);

    // 1. Mode.
    std::string mode = current.mode;
    if (rq.mode) {
        const std::string t = trimmed(*rq.mode);
        if (t.empty()) {
            mode = "auto";
        } else if (t == "cli" || t == "auto" || t == "apple" || t == "codex" || t == "extract" || t == "endpoint" ||
                   t == "claude-code") {
            mode = t;
        } else {
            return platform::fail(i18n::message("native.settings.summaryModeUnknown", {{"mode", *rq.mode}}));
        }
    }

    // 2. Agent models: a given map replaces the stored ones.
    std::map<std::string, std::string> agents;
    if (rq.agent_models) {
        for (const auto & [name, value] : *rq.agent_models) {
            const std::string t = trimmed(value);
            if (t.empty()) continue;
            if ((name == "claude-code" || name == "codex") && model_name_ok(t)) {
                agents[name] = t;
                continue;
            }
            return platform::fail(i18n::message("native.settings.agentModelRefused", {{"model", t}}));
        }
    } else {
        for (const auto & [h, m] : current.agent_models) agents[h] = m;
    }

    // 3. Folder.
    if (auto s = platform::create_dirs(path.parent_path(), platform::kPrivateFolder); !s) return s;

    // 4. Key: only ever into the keychain. The key it held so far is kept
    // aside: when the file cannot be written, the old settings stay whole,
    // and the new key never goes to the old address. A key given with
    // another address is stored only after the file names that address, and
    // the key held so far goes before the file changes: a program stopped
    // between two of these writes leaves no key beside an address it was not
    // given for.
    const std::optional<std::string> & key = rq.key && !rq.key->empty() ? rq.key : current.leftover_key;
    const bool key_moves = key && current.base.value_or("") != rq.base;
    const nlohmann::json before = key_moves ? read_object(path) : nlohmann::json();
    std::optional<platform::Result<std::optional<std::string>>> prior;
    if (key) {
        prior = platform::keychain::get(summary_key_item());
        auto stored = key_moves ? platform::keychain::remove(summary_key_item())
                                : platform::keychain::set(summary_key_item(), kKeyLabel, *key);
        if (!stored) return stored;
        after_store();
    }

    // 5. The new object; members not named here are not carried over.
    nlohmann::json obj = nlohmann::json::object();
    if (!rq.base.empty()) obj["base"] = rq.base;
    if (!rq.model.empty()) obj["model"] = rq.model;
    if (rq.cli && !trimmed(*rq.cli).empty()) obj["cli"] = trimmed(*rq.cli);
    if (rq.prompt && !trimmed(*rq.prompt).empty()) obj["prompt"] = *rq.prompt;
    obj["mode"] = mode;
    if (!agents.empty()) obj["agentModels"] = agents;

    // 6. Write.
    const auto put_back_key = [&] {
        platform::Status put_back = platform::fail("the key it held could not be read");
        if (*prior) put_back = **prior ? platform::keychain::set(summary_key_item(), kKeyLabel, ***prior)
                                       : platform::keychain::remove(summary_key_item());
        if (!put_back)
            std::fprintf(stderr, "[settings] llm.json was not written and the keychain %s: %s\n",
                         key_moves ? "lost the summary API key it held" : "keeps the new summary API key",
                         put_back.error().c_str());
    };
    auto written = write_object(path, obj);
    if (!written) {
        if (prior) put_back_key();
        return written;
    }
    after_store();
    // 7. A key given with another address, now that the file names it.
    if (key_moves) {
        if (auto s = platform::keychain::set(summary_key_item(), kKeyLabel, *key); !s) {
            if (auto undone = write_object(path, before); !undone)
                std::fprintf(stderr, "[settings] the summary API key was not stored and llm.json keeps the new settings: %s\n",
                             undone.error().c_str());
            put_back_key();
            return s;
        }
        after_store();
    }
    return written;
}

platform::Status llm_config_set(const LlmRequest & request) { return write_llm(llm_path(), request); }

namespace testing {

void after_each_store(std::function<void()> hook) {
    std::lock_guard lock(g_store_hook_lock);
    g_after_store = std::move(hook);
}

}  // namespace testing

commands::Json llm_config_record(const LlmFile & file, bool has_key, const std::vector<std::string> & sends_to,
                                 const std::string & plan) {
    commands::Json j = commands::Json::object();
    j["base"] = base_without_user_info(file.base.value_or(""));
    j["model"] = file.model.value_or("");
    j["hasKey"] = has_key;
    j["cli"] = file.cli.value_or("");
    j["prompt"] = file.prompt.value_or("");
    j["mode"] = known_mode(file.mode);
    commands::Json agents = commands::Json::object();
    for (const auto & [h, m] : file.agent_models) agents[h] = m;
    j["agentModels"] = agents;
    j["sendsTo"] = sends_to;
    j["plan"] = plan;
    return j;
}

}  // namespace settings
