// Whole-file reads and crash-safe whole-file writes.
//
// write_file_atomic never leaves a half-written file behind: the new bytes go
// to a temporary file beside the target, are flushed to the disk, and only
// then replace the target by rename; the folder is flushed as well. A crash
// at any point leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "platform/result.h"

namespace platform {

// Modes of the program's own data (settings, its logs, what it keeps for the
// agents): for this user only, whatever the umask lets others read.
inline constexpr mode_t kPrivateFolder = 0700;
inline constexpr mode_t kPrivateFile = 0600;

// Creates the folder and every missing parent (`mode` less the umask; an
// existing folder keeps its mode). An existing folder is success. Errors read
// "<system text> (os error N)".
Status create_dirs(const std::filesystem::path & dir, mode_t mode = 0777);

// Replaces the file at `path` with `bytes`. The folder must exist. The new
// file gets `mode` less the process umask. Errors read
// "<system text> (os error N)"; on error the old file is untouched.
Status write_file_atomic(const std::filesystem::path & path, std::string_view bytes, mode_t mode = 0666);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path & path);
// The whole file; on failure nothing and the error (no_such_file_or_directory
// when nothing is there).
std::string read_file(const std::filesystem::path & path, std::error_code & error);

// The rest of an open file, read to its end (again after an interrupting
// signal); on failure nothing and the error. The file stays open.
std::string read_all(int fd, std::error_code & error);

// Writes every byte to the open file, again after an interrupting signal.
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Flushes a folder's entries to disk, so that a rename in it lasts; errors
// are ignored.
void sync_folder(const std::filesystem::path & folder);

}  // namespace platform
