// The work of the interface's vault commands: each takes the decoded
// arguments and answers the reply JSON or the message string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vault::commands {

// The reply JSON on success, the message string on failure.
struct Reply {
    bool ok = true;
    nlohmann::ordered_json value;  // when ok
    std::string message;           // when not

    static Reply success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
    static Reply failure(std::string m) { return {false, nullptr, std::move(m)}; }
};

Reply vault_path();
Reply vault_set_dir(std::string_view dir);
Reply vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                 std::optional<uint64_t> generation);
Reply vault_load(std::string_view id);
Reply vault_save_audio(std::string_view id, std::string_view section, std::string_view wav_b64,
                       std::optional<uint64_t> generation);
Reply vault_load_audio(std::string_view id, std::string_view section);
Reply vault_save_refine(std::string_view id, std::string_view data);
Reply vault_load_refine(std::string_view id);
// what: "session" or "recording" (other values are refused).
Reply vault_delete(std::string_view id, std::string_view what);
Reply vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                 std::optional<uint64_t> limit);

}  // namespace vault::commands

