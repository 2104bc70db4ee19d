// What the vault takes from the application shell: launch values, the data
// folder, catalogue texts, the JSON-file reader, the atomic-write helper and
// the process runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vault::shell {

namespace fs = std::filesystem;

// TAVELLE_OSSLER_VAULT_DIR and TAVELLE_OSSLER_DATA_DIR as read at launch.
std::optional<fs::path> launch_vault_dir();
std::optional<fs::path> launch_data_dir();
// The data folder (the launch data folder, else the per-user default).
fs::path data_dir();

// The catalogue text of a key in the active locale.
std::string text(std::string_view key);
// A text with its {name} placeholders filled.
std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// A JSON file's object; an empty object when the file is missing, unreadable
// or not one JSON object.
nlohmann::json read_object(const fs::path & file);

// A failed file-system call: the errno (0 when unknown) and the error text.
struct OsFailure {
    int error = 0;
    std::string text;
};
std::optional<OsFailure> make_folders(const fs::path & folder);
// Writes the file whole through a temporary file, fsync and rename.
std::optional<OsFailure> write_atomically(const fs::path & path, std::string_view bytes);

// Runs a program (found on PATH) to its end, its output captured; the exit
// status, or nothing when it could not start, was killed or overran limit.
std::optional<int> run_and_wait(const std::string & program, const std::vector<std::string> & args,
                                std::chrono::milliseconds limit);

// Runs a program (found on PATH) with its standard input from `input` (an
// open descriptor, or -1 for none), at most `limit` (then it is killed), and
// reaps it. What it printed is kept: standard output up to `max_out` bytes
// (past that it is stopped), the last few KiB of standard error. Nothing
// when it could not start, was killed, overran its time or printed too much.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};
std::optional<Ran> run_with_input(const std::string & program, const std::vector<std::string> & args, int input,
                                  std::chrono::milliseconds limit, std::size_t max_out);

}  // namespace vault::shell
