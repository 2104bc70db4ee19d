// Small file primitives of the vault, with the operating system's error.
// Whole-file reads and folder flushes are platform/atomic_file.h's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vault::files {

namespace fs = std::filesystem;

// Creates or truncates the file, writes every byte and flushes it to disk.
std::error_code write_synced(const fs::path & path, std::string_view bytes);
// rename(2).
std::error_code rename(const fs::path & from, const fs::path & to);
// Creates the folder and its missing parents (0777 before the umask).
std::error_code make_folders(const fs::path & folder);
// True when the path names a regular file (following links).
bool is_file(const fs::path & path);
// Copies a regular file's bytes to a new file (the source opened as
// open_regular does); a copy cut short is removed.
std::error_code copy(const fs::path & from, const fs::path & to);

// Opens a file the user may have put something else in place of (a
// recording, a note): `flags` plus O_NONBLOCK and O_CLOEXEC, so that a FIFO
// or a device never holds the caller, then checked by the opened
// descriptor: anything but a regular file is closed again and refused
// (a folder with EISDIR, anything else with not_a_file). -1 and the error
// when it cannot be opened.
int open_regular(const fs::path & path, int flags, std::error_code & error);
// The whole of such a file.
std::string read_regular(const fs::path & path, std::error_code & error);
// The error of a path where a FIFO or a device stands.
std::error_code not_a_file();

// Flushes a folder's entries to disk, so that renames and removals in it
// last; the error when that fails.
std::error_code flush_folder(const fs::path & folder);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const fs::path & path);

// Symbolic links inside a vault are not followed out of it: a path whose
// links, resolved, lead outside the vault folder (itself resolved, so the
// folder may be a link of the user's) is neither read nor written.
class Within {
public:
    explicit Within(const fs::path & vault);
    // Whether the path, every link on it resolved, lies inside the vault.
    // A path that does not exist yet counts by the part that does.
    bool holds(const fs::path & path) const;

private:
    fs::path root_;  // empty when the vault folder cannot be resolved
};

// The error of a path that leads out of the vault.
std::error_code leads_out();

// The whole file (read as read_regular does), unless a link takes the path
// out of the vault: then the error is "no such file" and the refusal is
// logged as a "read" line.
std::string read_within(const fs::path & vault, const fs::path & path, std::error_code & error);

}  // namespace vault::files
