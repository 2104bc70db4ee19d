// Which folder is the vault, the hidden working folder, and the messages of
// failed vault writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

// What the folder choice depends on besides vault.json.
struct Environment {
    std::optional<fs::path> launch_vault;  // TAVELLE_OSSLER_VAULT_DIR
    std::optional<fs::path> launch_data;   // TAVELLE_OSSLER_DATA_DIR
    fs::path data_dir;                     // where vault.json lives
    std::optional<fs::path> documents;     // the user's Documents folder
};

// The environment of this process (or the one a test put in place).
Environment environment();

// The Documents default: Documents joined with "Tavelle Ossler".
std::optional<fs::path> documents_vault();
// Creates folder/.tavelle with its missing parents.
Status make_vault_dir(const fs::path & folder);
// The current vault folder, its hidden folder created.
Result<fs::path> vault_dir();
// The folders readers search: the vault, then the Documents default when
// it still holds sessions and no launch folder is set.
Result<std::vector<fs::path>> read_dirs();

fs::path sidecar_file(const fs::path & vault, std::string_view id);
fs::path hidden_dir(const fs::path & vault);

// Logs "[vault] {what} {path}: {error}" and answers the message for the
// kind of the error.
Failure write_failed(std::string_view what, const fs::path & path, std::error_code error);
// The standard-error line alone.
void log_failure(std::string_view what, const fs::path & path, std::string_view error);

// The message of a catalogue key in the active locale.
Failure catalogue(std::string_view key);

// The vault_path command: the folder's display form. When the folder cannot
// be made, the message names the folder and the reason.
Result<std::string> vault_path();
// The vault_set_dir command: the folder as stored ("" after a reset).
Result<std::string> vault_set_dir(std::string_view dir);

namespace testing {
// Replaces the process's environment for the folder choice (nothing puts
// the real one back).
void set_environment(std::optional<Environment> env);
}  // namespace testing

}  // namespace vault
