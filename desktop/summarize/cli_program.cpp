/*
 * Tells whether a command's program is missing, without running the command itself. A first word
 * with shell syntax gives no answer, a word with a slash is checked as a file, and any other word
 * is looked up by the login shell.
 */
#include "summarize/cli_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agents/capture.h"
#include "agents/status.h"
#include "settings/settings.h"
#include "summarize/values.h"

namespace summarize {

namespace {

bool plain_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("_./-+,@%:").find(c) != std::string_view::npos;
}

std::filesystem::path cli_workspace() { return settings::data_dir() / "cli-workspace"; }

bool executable_file(const std::filesystem::path & p) {
    // stat follows symbolic links, so a link to a program counts, while a directory fails the
    // regular-file test even though it may pass X_OK.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> plain_program(std::string_view command) {
    std::string word = first_word(command);
    if (word.empty()) return std::nullopt;
    // "$HOME/bin/sum -x" gives nothing because of the "$", while "sum -x" gives "sum".
    for (const char c : word)
        if (!plain_char(c)) return std::nullopt;
    return word;
}

std::optional<std::string> missing_program(std::string_view command) {
    const auto word = plain_program(command);
    if (!word) return std::nullopt;
    if (word->find('/') != std::string::npos) {
        const std::filesystem::path p(*word);
        return executable_file(p.is_absolute() ? p : cli_workspace() / p) ? std::nullopt : word;
    }
    // The word holds no shell syntax (plain_program), so it goes into the
    // look-up as it stands.
    std::error_code ec;
    std::filesystem::create_directories(cli_workspace(), ec);
    // The "--" keeps a word that begins with "-" from being read as an option of `command`.
    const auto found = agents::capture_in(agents::login_shell(), {"-lc", "command -v -- " + *word}, cli_workspace(),
                                          {{"PATH", cli_path()}}, 10, harness::RUNS);
    // No result means the look-up gave no answer, which must not be reported as a missing program.
    if (!found) return std::nullopt;
    return found->success ? std::nullopt : word;
}

}  // namespace summarize
