// Full-text search over the markdown notes of vault folders, and reading one
// note with its sidecar facts (for the agent endpoint's tools).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

struct Note {
    std::string id, title, createdAt, updatedAt;
    fs::path path;
    std::string text;
};

struct Hit {
    std::string id, title, createdAt, updatedAt, path, snippet;
    uint64_t matches = 0;
};

// The note V/<id>.md read through the session reader; nothing without note text.
std::optional<Note> note_at(const fs::path & vault, std::string_view id);

using Clock = std::chrono::steady_clock;

// The most different words one search looks for.
inline constexpr size_t kMostSearchWords = 32;

// Notes that hold every word of the query (case-insensitive; a composed and a
// decomposed letter are the same letter), best first, at
// most limit. A word given twice is looked for once; a query of more than
// kMostSearchWords different words is refused. Notes are read one at a time,
// and the search gives up with a message once `now()` reaches `deadline`.
Result<std::vector<Hit>> search(const std::vector<fs::path> & folders, std::string_view query, size_t limit,
                                Clock::time_point deadline = Clock::time_point::max(),
                                const std::function<Clock::time_point()> & now = Clock::now);

nlohmann::ordered_json to_json(const Hit & hit);

// Text as search compares it: composed (NFC), so that a letter and its
// decomposed form are one character, and folded.
std::u32string searchable(std::string_view text);

}  // namespace vault
