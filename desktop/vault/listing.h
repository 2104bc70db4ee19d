// The sessions list: one row per sidecar, filtered by words of the title,
// newest first, cut into pages with a cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/result.h"

namespace vault {

struct Meta {
    std::string id, title, createdAt, updatedAt, meetingAt, phase;
    double elapsed = 0;
    uint32_t unnamedVoices = 0;
    bool refinePending = false;
    bool hasRecording = false;
    std::vector<std::string> sectionTitles;
    std::vector<std::string> people;  // vault::RowPerson names
    bool attached = false;
    std::optional<std::string> gist;
};

struct VaultPage {
    std::vector<Meta> items;
    std::optional<std::string> next;
    uint64_t total = 0;
};

// A row from a sidecar document and the session's refine record (nothing
// when the document has no string "id").
std::optional<Meta> row_of(const nlohmann::json & sidecar, const nlohmann::json * refine_record);
// The one-line gist of a summary text.
std::optional<std::string> gist_of(std::string_view summary);

// vault_page.
Result<VaultPage> vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                             std::optional<uint64_t> limit);

// The reply objects, keys in their documented order.
nlohmann::ordered_json to_json(const Meta & row);
nlohmann::ordered_json to_json(const VaultPage & page);

extern const char * const kBadCursor;

}  // namespace vault
