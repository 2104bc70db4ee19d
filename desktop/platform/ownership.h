// Whether anyone but this user (and the system) can change what lies at a
// path: for settings that name programs to run and for files the program
// loads without being told to, found where others may have put them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Why another user of this computer may change what lies at `path`, or
// nothing when only this user and root can: the entry itself and every folder
// above it belong to this user or to root, and no one else may write them.
// A group may write where the group is the user's own group of the same
// name; others may write a folder above when it is sticky (as /tmp is),
// where no one can move away what belongs to this user. Links are followed;
// a path that does not exist yet is judged by the folders above it. The
// answer reads "<path> belongs to another user" or "others may write to
// <path>".
std::optional<std::string> others_may_change(const std::filesystem::path & path);

// The same rule for a file already open on `fd`, judged by the descriptor
// rather than by a name that could be pointed elsewhere in the meantime:
// the opened file's own owner and mode, then every folder above the place
// where it really lies (as the kernel names the open file). The answer names
// that place.
std::optional<std::string> others_may_change(int fd);

}  // namespace platform
