// One downloadable file, pinned by its address at a fixed repository
// revision, its exact size and its SHA-256 digest; and how a download of it
// can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace models {

struct PinnedFile {
    std::string_view path;    // relative path inside the destination folder; may hold "/"
    std::string_view url;     // <host>/<repository>/resolve/<revision>/<path>
    std::string_view sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t bytes = 0;  // exact size
};

// Whether the file carries real pins: a digest of 64 lower-case hexadecimal
// digits and an address at a revision of 40, neither of them all zeros (the
// placeholder of a pin not yet set for the published file). A file without
// them is never requested.
bool pinned(const PinnedFile & file);

// The repository the file is published in: its address up to "/resolve/"
// (the page that carries the model's card and licence); empty for an
// address of another form.
std::string_view repository(const PinnedFile & file);

struct FetchError {
    // Unpinned: the file has no real pins, and nothing was requested.
    enum class Kind { Cancelled, NoSpace, Damaged, Failed, Unpinned };
    Kind kind = Kind::Failed;
    std::uint64_t need = 0;  // NoSpace: bytes that must be free (missing + 64 MiB)
    std::uint64_t free = 0;  // NoSpace: bytes free on the volume
    std::string reason;      // Failed

    static FetchError cancelled() { return {Kind::Cancelled, 0, 0, {}}; }
    static FetchError no_space(std::uint64_t need, std::uint64_t free) { return {Kind::NoSpace, need, free, {}}; }
    static FetchError damaged() { return {Kind::Damaged, 0, 0, {}}; }
    static FetchError failed(std::string reason) { return {Kind::Failed, 0, 0, std::move(reason)}; }
    static FetchError unpinned() { return {Kind::Unpinned, 0, 0, {}}; }

    // "native.models.noSpace" in the active locale with {need} in megabytes
    // of 1,000,000 bytes, rounded up, at least 1.
    static std::string no_space_message(std::uint64_t need);
};

// A value or the FetchError that prevented it.
template <class T>
using Fetched = platform::Result<T, FetchError>;

}  // namespace models
