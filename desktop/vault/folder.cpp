/*
 * Settles which folder holds the vault, makes its hidden working folder, stores the user's choice
 * and turns failed writes into catalogue messages. environment() gathers the inputs,
 * chosen_folder() picks one of them, and make_vault_dir() makes the pick usable; vault_dir(),
 * vault_path() and read_dirs() build on that chain and work the choice out anew on each call.
 * vault_set_dir() closes the loop by writing the vault.json that stored_dir() reads. The one
 * shared state is the test override, kept under a mutex.
 */
#include "vault/folder.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vault/changes.h"
#include "vault/files.h"
#include "vault/shell_link.h"
#include "vault/text.h"

namespace vault {

namespace {

// Guards env_override, which a test may replace while another thread asks for the environment.
std::mutex env_lock;
std::optional<Environment> env_override;

// Only absolute paths count, because a relative one would depend on the process's working
// directory. GLib answers null when no Documents folder is configured.
std::optional<fs::path> documents_folder() {
    const char * d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (d != nullptr && d[0] == '/') return fs::path(d);
    // Without a configured Documents folder, the usual one in the home folder.
    const char * home = g_get_home_dir();
    if (home != nullptr && home[0] == '/') return fs::path(home) / "Documents";
    return std::nullopt;
}

// The "dir" of vault.json when it is an absolute path.
std::optional<fs::path> stored_dir(const fs::path & data_dir) {
    const nlohmann::json j = shell::read_object(data_dir / "vault.json");
    auto it = j.find("dir");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    const std::string & dir = it->get_ref<const std::string &>();
    // A relative or empty "dir" counts as not set, so chosen_folder() moves on to its next source
    // instead of failing.
    if (dir.empty() || dir[0] != '/') return std::nullopt;
    return fs::path(dir);
}

// The error_code overload does not throw: a path that cannot be examined counts as no folder.
bool is_folder(const fs::path & p) {
    std::error_code e;
    return fs::is_directory(p, e);
}

}  // namespace

// Answers a copy, so the caller's values stay the same if a test replaces the override afterwards.
// The lock is released before the real lookups run.
Environment environment() {
    {
        std::lock_guard<std::mutex> g(env_lock);
        if (env_override) return *env_override;
    }
    return Environment{shell::launch_vault_dir(), shell::launch_data_dir(), shell::data_dir(), documents_folder()};
}

void testing::set_environment(std::optional<Environment> env) {
    std::lock_guard<std::mutex> g(env_lock);
    env_override = std::move(env);
}

Failure catalogue(std::string_view key) { return fail(shell::text(key)); }

void log_failure(std::string_view what, const fs::path & path, std::string_view error) {
    std::string line = "[vault] " + std::string(what) + " " + files::display(path) + ": " + std::string(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

Failure write_failed(std::string_view what, const fs::path & path, std::error_code error) {
    log_failure(what, path, error.message());
    // Compared before the errno switch, so that a path leading out of the vault gets this message
    // whatever number its error carries.
    if (error == files::leads_out()) return catalogue("native.vault.writeDenied");
    // Only these two categories hold errno values here. A number from another category could match
    // ENOENT by chance, so it becomes 0 and takes the default message.
    const int e = error.category() == std::generic_category() || error.category() == std::system_category()
                      ? error.value()
                      : 0;
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return catalogue("native.vault.folderMissing");
        case EPERM:
        case EACCES:
        case EROFS:
            return catalogue("native.vault.writeDenied");
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return catalogue("native.vault.diskFull");
        default:
            return catalogue("native.vault.cannotWrite");
    }
}

fs::path hidden_dir(const fs::path & vault) { return vault / ".tavelle"; }

// The id goes into the path as it is, so it must have passed safe() first. The suffix is appended
// rather than set as an extension, which keeps dots in ids: "a.b" gives "a.b.json".
fs::path sidecar_file(const fs::path & vault, std::string_view id) {
    return hidden_dir(vault) / (std::string(id) + ".json");
}

std::optional<fs::path> documents_vault() {
    auto docs = environment().documents;
    if (!docs) return std::nullopt;
    return *docs / "Tavelle Ossler";
}

Status make_vault_dir(const fs::path & folder) {
    const fs::path hidden = hidden_dir(folder);
    if (auto e = files::make_folders(hidden)) return write_failed("make", hidden, e);
    // Checked after the folders are made, since Within can resolve only a vault folder that
    // exists. A .tavelle that links to a folder elsewhere is refused here.
    if (!files::Within(folder).holds(hidden)) return write_failed("make", hidden, files::leads_out());
    return {};
}

namespace {

// The folder the sources choose, made or not.
std::optional<fs::path> chosen_folder() {
    // The first source present wins, and a folder that later proves unusable does not fall back to
    // the next one. A stored "dir" therefore beats the launch data folder, but not the launch
    // vault.
    const Environment env = environment();
    std::optional<fs::path> chosen;
    if (env.launch_vault) {
        chosen = env.launch_vault;
    } else if (auto stored = stored_dir(env.data_dir)) {
        chosen = stored;
    } else if (env.launch_data) {
        chosen = *env.launch_data / "Sessions";
    } else if (env.documents) {
        chosen = *env.documents / "Tavelle Ossler";
    }
    return chosen;
}

}  // namespace

Result<fs::path> vault_dir() {
    const auto chosen = chosen_folder();
    if (!chosen) return catalogue("native.vault.noLocation");
    if (auto made = make_vault_dir(*chosen); !made) return fail(made.error());
    return *chosen;
}

Result<std::vector<fs::path>> read_dirs() {
    auto first = vault_dir();
    if (!first) return fail(first.error());
    std::vector<fs::path> out{*first};
    const Environment env = environment();
    // After the user moves the vault from Documents to another folder, sessions left in the old
    // place stay listed. The default is only looked at, not created, and it comes second because
    // vault_page() lets the earlier folder win for a name found in both.
    if (!env.launch_vault && !env.launch_data && env.documents) {
        fs::path docs = *env.documents / "Tavelle Ossler";
        if (docs != *first && is_folder(hidden_dir(docs)) && files::Within(docs).holds(hidden_dir(docs)))
            out.push_back(docs);
    }
    return out;
}

Result<std::string> vault_path() {
    // Chosen apart from vault_dir(), so that the failure message below can name the folder.
    const auto chosen = chosen_folder();
    if (!chosen) return catalogue("native.vault.noLocation");
    // The folder as configured, with why it cannot be used: the interface
    // shows this before anything is recorded into it.
    if (auto made = make_vault_dir(*chosen); !made)
        return fail(shell::fill(shell::text("native.vault.unusable"), {{"folder", files::display(*chosen)}, {"reason", made.error()}}));
    return files::display(*chosen);
}

Result<std::string> vault_set_dir(std::string_view dir) {
    const Environment env = environment();
    // The launch vault outranks vault.json, so a stored setting would have no effect while it is
    // set.
    if (env.launch_vault) {
        return fail(shell::fill(shell::text("native.launch.fixed"), {{"variable", "TAVELLE_OSSLER_VAULT_DIR"}}));
    }
    const std::string trimmed = trim_white(dir);
    if (!trimmed.empty()) {
        if (trimmed[0] != '/') return catalogue("native.vault.notAbsolute");
        // The folder is made before the setting is written: one that cannot be used leaves
        // vault.json as it was.
        if (auto made = make_vault_dir(fs::path(trimmed)); !made) return fail(made.error());
    }
    const fs::path file = env.data_dir / "vault.json";
    auto setting_failed = [](int e) {
        return e == ENOSPC || e == EDQUOT || e == EFBIG ? catalogue("native.vault.diskFull")
                                                        : catalogue("native.vault.settingFailed");
    };
    fs::path parent = file.parent_path();
    if (parent.empty()) parent = "/";
    if (auto f = shell::make_folders(parent)) {
        log_failure("make", parent, f->text);
        return setting_failed(f->error);
    }
    // A blank argument resets the choice: without a "dir" key, stored_dir() finds nothing and the
    // later sources apply.
    std::string body = "{}";
    if (!trimmed.empty()) {
        body = "{\n  \"dir\": " +
               nlohmann::json(trimmed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n}";
    }
    if (auto f = shell::write_atomically(file, body)) {
        log_failure("write", file, f->text);
        return setting_failed(f->error);
    }
    note_change();
    return trimmed;
}

}  // namespace vault
