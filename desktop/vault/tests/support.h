// Shared pieces of the vault tests: private folders, a vault environment,
// session documents and their notes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../platform/tests/path_front.h"
#include "vault/commands.h"
#include "vault/folder.h"

namespace vtest {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The message of a failed command reply ("" for a success).
inline std::string msg(const vault::commands::Outcome & r) { return r.ok ? "" : r.value.get<std::string>(); }

// The private root of this test process (HOME and XDG_DATA_HOME point
// into it, so the Trash is private too).
const fs::path & root();
// A new empty folder below the root.
fs::path fresh_dir(const std::string & hint);

std::string slurp(const fs::path & p);
void spit(const fs::path & p, const std::string & bytes);
bool present(const fs::path & p);
// File names in a folder, sorted (empty when it does not exist).
std::vector<std::string> names_in(const fs::path & dir);

// A stored sidecar without the vault's note mark, for comparing the rest.
std::string unmarked(const std::string & sidecar);
// The files of the private Trash whose bytes are exactly `bytes`.
std::vector<fs::path> trashed_with(const std::string & bytes);

// While alive, the private Trash cannot be made: its place is taken by a
// file (the Trash is put back at the end).
struct NoTrash {
    fs::path trash, aside;
    NoTrash();
    ~NoTrash();
    NoTrash(const NoTrash &) = delete;
    NoTrash & operator=(const NoTrash &) = delete;
};

// A vault environment with its own data folder: the vault folder comes
// from vault.json (or the launch value when given).
struct VaultEnv {
    fs::path base, data, vault;
    explicit VaultEnv(const std::string & hint, bool launch_vault = true);
    ~VaultEnv();
};

// The session "2026-12-15-réunion-x7k2" as a sync client leaves it after it
// gave the files the decomposed form of the name (é as e and U+0301): a
// page still holds the composed form (é is U+00E9), which the sidecar names.
inline const std::string kComposed = "2026-12-15-r\xC3\xA9union-x7k2";
inline const std::string kDecomposed = "2026-12-15-re\xCC\x81union-x7k2";
// Writes that session's note and sidecar under the decomposed form, and
// its recording s0.wav when one is given.
void put_renamed_session(const fs::path & vault, const std::optional<std::string> & recording = std::nullopt);

// A valid session document (key order as the interface writes it).
ojson session_doc(const std::string & id, const std::string & title, const std::string & created_at);
// Adds a section with entries {speakerId, text, at, src} to a document.
void add_section(ojson & doc, const std::string & sid, const std::string & title,
                 const std::vector<std::tuple<std::string, std::string, double, std::string>> & entries);
// The note the interface renders for a document.
std::string note_of(const ojson & doc);
std::string dump(const ojson & doc);

// Commits a document and its note through the vault; asserts it was written.
void save_doc(const ojson & doc, std::optional<uint64_t> generation = std::nullopt);

// Puts a folder first on PATH while alive.
using ossler_test::PathFront;
// A folder holding an executable `ffmpeg` shell script with the given body.
fs::path fake_ffmpeg(const std::string & body);
// A converter that copies its input (after -i) to its output (the last argument).
fs::path copying_ffmpeg();

// Runs f in a child process and waits for it; the child's exit code (3
// when f returns, -1 when the child did not exit by itself).
template <class F>
int in_child(F f) {
    pid_t pid = ::fork();
    if (pid == 0) {
        f();
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 16 kHz mono 16-bit WAV of a sine tone.
std::string wav_tone(double seconds);
// A 16 kHz 16-bit WAV whose data chunk holds `samples` as they are, so that
// tests can tell stored recordings apart.
std::string wav_of(std::string_view samples, uint16_t channels = 1);

}  // namespace vtest

namespace vtest {

// Twelve sessions saved through the vault (notes, sidecars, some refine
// records), listed in the order the sessions list shows them.
struct FixtureSession {
    std::string id, title, meeting_at;
};
std::vector<FixtureSession> write_fixture_vault();

}  // namespace vtest
