// An independent checker of a session's files on disk: the note, the
// sidecar, the refine record and the recordings. It shares no code with
// the vault so that it can judge what the vault (and the interface that
// feeds it) wrote. Also built as the `vaultcheck` command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaultcheck {

namespace fs = std::filesystem;

struct Report {
    std::vector<std::string> problems;
    bool ok() const { return problems.empty(); }
    void add(std::string p) { problems.push_back(std::move(p)); }
    void merge(const Report & other, std::string_view prefix);
    std::string text() const;  // one problem a line
};

// The sidecar as stored: the session document with "rev" last. id is the
// session id the file belongs to (empty: not compared).
Report check_sidecar(std::string_view text, std::string_view id);
// The note against the document it was rendered from (English or German
// labels are accepted). The front matter is read as a YAML reader reads it:
// each value must read back as the session's own (quoted where a plain
// scalar would read otherwise, plain where it reads the same), the speakers
// as one text or, when a name holds ", " or is blank or padded, a flow list,
// then the kept "properties" as they stand. The body is compared line for
// line, user lines with the backslash that keeps them from starting a
// markdown structure.
Report check_note(std::string_view note, const nlohmann::json & document);
// The refine record as stored.
Report check_refine_record(std::string_view text);
// Everything of one session in a vault folder.
Report check_session(const fs::path & vault, std::string_view id);

// The note for a document (locale "en" or "de"): byte for byte the
// interface's for ordinary values; other values are double-quoted.
std::string render_note(const nlohmann::json & document, std::string_view locale);

}  // namespace vaultcheck
