// Full-text search over the markdown notes of vault folders, and reading one
// note with its sidecar facts (for the agent endpoint's tools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
// Notes that hold every word of the query, best first, at most limit.
std::vector<Hit> search(const std::vector<fs::path> & folders, std::string_view query, size_t limit);

nlohmann::ordered_json to_json(const Hit & hit);

}  // namespace vault
