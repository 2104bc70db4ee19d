/*
 * Reads and sets the revision counter kept in a sidecar's JSON text, and maps pairs of id and
 * revision to export file names and back. The sidecar is handled as raw members rather than parsed
 * and dumped again. export_path builds a name and export_of takes it apart; exports runs export_of
 * on a folder's entries, and pending_exports narrows that list to one id.
 */
#include "vault/revision.h"

#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/raw_json.h"
#include "vault/text.h"

namespace vault {

// The extern declaration in the header gives this external linkage; a const at namespace scope
// would otherwise be local to this file.
const char * const kInvalidDocument = "The session document is invalid.";

namespace {

// A run of ASCII digits that fits 64 bits.
std::optional<uint64_t> plain_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a digit 5 just fits (UINT64_MAX), while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

uint64_t revision_of(std::string_view sidecar) {
    auto members = raw_members(sidecar);
    if (!members) return 0;
    std::optional<std::string_view> rev;
    for (const auto & m : *members) {
        if (m.key != "rev") continue;
        if (rev) return 0;  // given twice
        rev = m.value;
    }
    if (!rev) return 0;
    // A JSON number without sign, fraction or exponent is a digit run.
    return plain_u64(*rev).value_or(0);
}

Result<std::string> with_revision(std::string_view sidecar, uint64_t rev, const NoteMark * mark) {
    // The mark goes first so that rev stays last. A null mark does not keep the old noteMark,
    // which is dropped below either way.
    const std::string tail = (mark ? note_mark_member(*mark) + "," : std::string()) + "\"rev\":" + std::to_string(rev);
    auto out = with_members_replaced(sidecar, {"rev", "noteMark"}, tail);
    if (!out) return fail(kInvalidDocument);
    return std::move(*out);
}

fs::path export_dir(const fs::path & vault) { return hidden_dir(vault) / "export"; }

fs::path export_path(const fs::path & vault, std::string_view id, uint64_t rev) {
    return export_dir(vault) / (std::string(id) + ".r" + std::to_string(rev) + ".md");
}

std::optional<std::pair<std::string, uint64_t>> export_of(const fs::path & path) {
    const std::string name = path.filename().native();
    // The length is tested before the subtraction, which would wrap around for a shorter name.
    if (!utf8_valid(name) || name.size() <= 3 || name.compare(name.size() - 3, 3, ".md") != 0) return std::nullopt;
    const std::string rest = name.substr(0, name.size() - 3);
    // The last ".r" splits the name, so an id may contain one itself: "a.r1.r2.md" splits into
    // "a.r1" and 2.
    const size_t at = rest.rfind(".r");
    if (at == std::string::npos) return std::nullopt;
    auto rev = plain_u64(std::string_view(rest).substr(at + 2));
    std::string id = rest.substr(0, at);
    if (!rev || !safe(id)) return std::nullopt;
    return std::make_pair(std::move(id), *rev);
}

std::vector<Export> exports(const fs::path & vault) {
    std::vector<Export> out;
    std::error_code e;
    const files::Within within(vault);
    // Pending notes are moved into the vault: none may come from outside it.
    if (!within.holds(export_dir(vault))) return out;
    fs::directory_iterator it(export_dir(vault), e);
    if (e) return out;
    for (; it != fs::directory_iterator(); it.increment(e)) {
        if (e) break;
        std::error_code le;
        // A link is listed only if it leads to a place inside the vault.
        if (it->is_symlink(le) && !within.holds(it->path())) continue;
        if (auto parsed = export_of(it->path())) {
            out.push_back(Export{it->path(), std::move(parsed->first), parsed->second});
        }
    }
    return out;
}

std::vector<Export> pending_exports(const fs::path & vault, std::string_view id) {
    std::vector<Export> out;
    for (auto & x : exports(vault)) {
        if (x.id == id) out.push_back(std::move(x));
    }
    return out;
}

}  // namespace vault
