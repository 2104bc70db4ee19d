// The interface's vault commands: install_commands binds them to their
// names; each function below takes the decoded arguments and answers the
// reply JSON or the message string (the browser view's routes call them
// directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/routes.h"

namespace vault {

void install_commands(::commands::Routes & routes);

}  // namespace vault

namespace vault::commands {

using Outcome = ::commands::Outcome;

Outcome vault_path();
Outcome vault_set_dir(std::string_view dir);
Outcome vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                   std::optional<uint64_t> generation);
Outcome vault_load(std::string_view id);
Outcome vault_save_audio(std::string_view id, std::string_view section, std::string_view wav_b64,
                         std::optional<uint64_t> generation);
Outcome vault_load_audio(std::string_view id, std::string_view section, bool decoded = false);
// Appends to (or with finish, finishes) a section's growing recording:
// {"frames", "format"} (and "reason" when a finish kept the WAV), or null
// when refused as stale.
Outcome vault_append_audio(std::string_view id, std::string_view section, std::string_view pcm_b64,
                           uint64_t channels, uint64_t offset, bool finish, std::optional<uint64_t> generation);
// How often the vault changed in this process (a number).
Outcome vault_revision();
Outcome vault_save_refine(std::string_view id, std::string_view data);
Outcome vault_load_refine(std::string_view id);
// what: "session" or "recording" (other values are refused).
Outcome vault_delete(std::string_view id, std::string_view what);
// {"id", "what", "restored"}: the last deletion of the session taken back.
Outcome vault_undelete(std::string_view id);
Outcome vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                   std::optional<uint64_t> limit);

}  // namespace vault::commands
