// llm.json, the summary settings, and the summary endpoint's API key.
//
// The key is a secret: it lives only in the keychain (one item of the
// application). A "key" member found in an older llm.json is moved into the
// keychain as soon as the file is read, and the file is rewritten without
// it; until that succeeds the member still counts as the stored key.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/json.h"
#include "platform/keychain.h"
#include "platform/result.h"

namespace settings {

// The keychain item that holds the summary endpoint's API key (one per
// launch data folder, as settings::keychain_item names it).
platform::keychain::Item summary_key_item();

// The summary settings as llm.json holds them.
struct LlmFile {
    std::optional<std::string> base, model, cli, prompt;  // set when non-empty strings
    std::string mode = "auto";                            // normalised, see read_llm_file
    std::vector<std::pair<std::string, std::string>> agent_models;  // "claude-code" before "codex"
    std::optional<std::string> leftover_key;  // a key still in the file (moving it failed)
};

std::filesystem::path llm_path();

// Reads llm.json (defaults for anything unusable). Moves a "key" member into
// the keychain and rewrites the file without it.
LlmFile read_llm_file(const std::filesystem::path & path);

// The stored API key: the keychain item, else a key left in llm.json.
std::optional<std::string> summary_key(const std::filesystem::path & path);

// Mode names: the trimmed text when it is "apple", "claude-code", "codex",
// "endpoint", "extract" or "cli", else "auto".
std::string known_mode(std::string_view text);
// 1 to 128 bytes, not starting with "-", only ASCII letters, digits and "._:/@[]-".
bool model_name_ok(std::string_view name);
// "localhost" (any case) or "127.0.0.1" as host, or an authority starting "[::1]"
// (the authority ends at the first "/", "?" or "#").
bool endpoint_is_loopback(std::string_view address);
// Whether the address names a user or password before its host: an "@" in
// its authority (after "://", or from the start without one, up to the
// first "/", "?" or "#"), however a reader would split it further.
bool base_has_user_info(std::string_view address);
// The address with that user name and password removed (else unchanged).
std::string base_without_user_info(std::string_view address);

// One change of the summary settings (llm_config_set).
struct LlmRequest {
    std::string base;
    std::string model;
    std::optional<std::string> key, cli, prompt, mode;
    std::optional<std::map<std::string, std::string>> agent_models;
};

// Validates and stores the request in `path` (a base with a user name or
// password, the mode, then agent models; nothing is written when any of them
// is refused). A non-empty key goes to the
// keychain; without one, a key left in the file is moved there. A key given
// with another base is stored after the file and the key held so far is
// removed before it, so that no stop between the writes leaves a key beside
// a base it was not given for; a failed write puts the file and the key back.
platform::Status write_llm(const std::filesystem::path & path, const LlmRequest & request);
platform::Status llm_config_set(const LlmRequest & request);

namespace testing {
// Runs the hook after each write write_llm makes (a keychain item, the
// file); none: no hook.
void after_each_store(std::function<void()> hook);
}  // namespace testing

// The llm_config_get reply: {base, model, hasKey, cli, prompt, mode,
// agentModels, sendsTo, plan}. A base stored with a user name or password
// (by an older copy) is shown without them; the file keeps it. `sends_to` and `plan` describe the effective
// summary plan and come from the summary engines.
commands::Json llm_config_record(const LlmFile & file, bool has_key, const std::vector<std::string> & sends_to,
                                 const std::string & plan);

}  // namespace settings
