/*
 * Forwards the vault's calls to the launch, settings, i18n and platform layers and reshapes some
 * of their results into the types of vault::shell. The file-system helpers turn a failed status
 * into an OsFailure whose number is read back out of the message text, and the process helpers
 * give a result only for a run reported as exited.
 */
#include "vault/shell_link.h"

#include <chrono>
#include <cstdlib>

#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace vault::shell {

namespace {

// The errno of the platform layer's "<text> (os error N)" messages.
int os_error_of(const std::string & text) {
    const std::string mark = "(os error ";
    // The last mark counts, so the same words earlier in the message, say in a path, are passed
    // over. "(os error 13)" gives 13, as atoi stops at the bracket; no mark gives 0.
    const size_t at = text.rfind(mark);
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
}

}  // namespace

std::optional<fs::path> launch_vault_dir() { return launch::current().vaultDir; }

std::optional<fs::path> launch_data_dir() { return launch::current().dataDir; }

fs::path data_dir() { return settings::data_dir(); }

std::string text(std::string_view key) { return i18n::text(key); }

std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    return i18n::fill(text, i18n::Pairs(values.begin(), values.end()));
}

nlohmann::json read_object(const fs::path & file) { return settings::read_object(file); }

// An empty result means success here and in write_atomically, the reverse of the process helpers
// below.
std::optional<OsFailure> make_folders(const fs::path & folder) {
    auto s = platform::create_dirs(folder);
    if (s) return std::nullopt;
    return OsFailure{os_error_of(s.error()), s.error()};
}

std::optional<OsFailure> write_atomically(const fs::path & path, std::string_view bytes) {
    auto s = platform::write_file_atomic(path, bytes);
    if (s) return std::nullopt;
    return OsFailure{os_error_of(s.error()), s.error()};
}

std::optional<int> run_and_wait(const std::string & program, const std::vector<std::string> & args,
                                std::chrono::milliseconds limit) {
    auto r = platform::run_captured(platform::Command{program, args, {}, {}}, limit);
    // A nonzero exit code is still a result; callers must check it apart from the empty case.
    if (!r || !r->exited) return std::nullopt;
    return r->code;
}

std::optional<Ran> run_with_input(const std::string & program, const std::vector<std::string> & args, int input,
                                  std::chrono::milliseconds limit, std::size_t max_out) {
    constexpr std::size_t kKeptErr = 4096;
    auto r = platform::run_captured(platform::Command{program, args, {}, {}}, limit,
                                    platform::Capture{input, max_out, kKeptErr});
    if (!r || !r->exited) return std::nullopt;
    return Ran{r->code, std::move(r->out), std::move(r->err)};
}

}  // namespace vault::shell
