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
// Copies a file's bytes to a new file.
std::error_code copy(const fs::path & from, const fs::path & to);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const fs::path & path);

}  // namespace vault::files
