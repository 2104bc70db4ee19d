// Bringing pinned files from the model-hosting service into a folder.
//
// A file downloads into "<name>.part" beside its destination and is renamed
// onto its name only after its size and SHA-256 digest matched, so a file at
// its destination is always complete. A download that stopped resumes from
// its part file with a byte-range request, on a later try or after a
// restart. Before anything is fetched the volume must have room for what is
// still missing plus 64 MiB. Everything runs on the calling thread; progress
// and the "checking" phase (hashing) are reported through callbacks, and a
// set cancel flag stops the work at the next block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/pinned.h"
#include "platform/result.h"

namespace models {

// (bytes received, bytes in all)
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
// true just before a file is hashed, false right after.
using Phase = std::function<void(bool checking)>;

// Room kept free beyond the missing bytes.
inline constexpr std::uint64_t kSpareBytes = 64ull * 1024 * 1024;

// A file with the message keys of its failed, damaged and unpinned downloads.
struct ModelEntry {
    PinnedFile file;
    std::string_view failure_key;  // {reason}
    std::string_view damage_key;
    std::string_view unpinned_key = "native.models.speechNotPinned";
};

struct Digest {
    std::uint64_t bytes = 0;  // bytes hashed
    std::string hex;          // 64 lower-case hexadecimal digits
};

// A download ends with a failure when no byte of it arrived for this long.
inline constexpr std::chrono::seconds kStallLimit{60};

// Brings one file into place under `folder` and answers its path. Progress
// counts this file's bytes. A transfer that stalls for `stall_limit` fails
// ("no data arrived for N seconds"); a part file it leaves holds at least
// one byte.
Fetched<std::filesystem::path> fetch_file(const std::filesystem::path & folder, const PinnedFile & file,
                                          const std::atomic<bool> & cancel, const Progress & progress, const Phase & phase,
                                          std::chrono::seconds stall_limit = kStallLimit);

// Brings every file of the list into place, in order, after one space check
// for all of them; progress covers the whole list. Nothing means success. A
// list with a file that is not pinned is refused before anything is done.
std::optional<FetchError> fetch_files(std::span<const PinnedFile> files, const std::filesystem::path & folder,
                                      const std::atomic<bool> & cancel, const Progress & progress, const Phase & phase);

// The speech model's download: space check, one file that cannot be
// cancelled, and every failure as a finished message in the active locale.
platform::Result<std::filesystem::path> fetch(const ModelEntry & entry, const std::filesystem::path & folder,
                                              const Progress & progress, const Phase & phase);

// The SHA-256 digest of a file, read in 64 KiB blocks; the cancel flag is
// read before the first block and after every block.
Fetched<Digest> sha256_file(const std::filesystem::path & path, const std::atomic<bool> & cancel);

// Whether `path` is a regular file (links followed) of exactly the pinned
// size and digest; false when it cannot be examined.
Fetched<bool> verified(const std::filesystem::path & path, const PinnedFile & file, const std::atomic<bool> & cancel);

// `folder` joined with `relative`, when `relative` is a plain relative path:
// not empty, not absolute ("invalid relative path: {path}"), and made only of
// plain names, no ".", ".." or empty component ("unsafe relative path: {path}").
platform::Result<std::filesystem::path> safe_subpath(const std::filesystem::path & folder, std::string_view relative);

// The path with ".part" appended to its last component.
std::filesystem::path part_path(const std::filesystem::path & path);

// Length of the file at `path`; 0 when there is none.
std::uint64_t file_length(const std::filesystem::path & path);

// Free bytes for unprivileged users on the volume of `path`, or of its
// nearest existing ancestor; nothing when none can be measured.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path & path);

// The space check for `missing` bytes against the volume of `folder`.
std::optional<FetchError> check_space(const std::filesystem::path & folder, std::uint64_t missing);

}  // namespace models
