// The vault's revision counter in the sidecar, and pending note copies in
// .tavelle/export named <id>.r<rev>.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/note_mark.h"
#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

// The sidecar's "rev" when the text is one JSON object with exactly one
// "rev" that is a plain non-negative integer fitting 64 bits; else 0.
uint64_t revision_of(std::string_view sidecar);

// The sidecar with every "rev" and "noteMark" member dropped (both are the
// vault's own), the note mark appended when given and "rev": rev last;
// member values are copied as source text. Refuses anything but one JSON
// object with "The session document is invalid."
Result<std::string> with_revision(std::string_view sidecar, uint64_t rev, const NoteMark * mark = nullptr);

fs::path export_dir(const fs::path & vault);
fs::path export_path(const fs::path & vault, std::string_view id, uint64_t rev);

struct Export {
    fs::path path;
    std::string id;
    uint64_t rev = 0;
};
// (id, rev) of an export file name, or nothing.
std::optional<std::pair<std::string, uint64_t>> export_of(const fs::path & path);
// Every valid export of the folder, in the folder's order.
std::vector<Export> exports(const fs::path & vault);
std::vector<Export> pending_exports(const fs::path & vault, std::string_view id);

extern const char * const kInvalidDocument;

}  // namespace vault
