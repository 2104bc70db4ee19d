// Fuzzes what the vault reads from a session's files that vault apps, sync
// tools and editors may have changed: the sidecar JSON and its refine
// record (the list row), the note beside it (how it stands to the sidecar's
// mark, its title and the search over it) and a summary's gist.
//
// The same sidecar and note are then committed into a vault folder of
// their own, as a save from the interface: what the session reader gives
// back must be that note and that sidecar's members, with the revision the
// commit answered.
//
// The input is up to three texts split at NUL bytes: the sidecar, the
// refine record and the note (also read as a summary and as the words to
// search for).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/commit.h"
#include "vault/folder.h"
#include "vault/listing.h"
#include "vault/note_mark.h"
#include "vault/raw_json.h"
#include "vault/revision.h"
#include "vault/text.h"
#include "vault/search.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    while (parts.size() < 2) {
        const auto nul = text.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    parts.push_back(text);
    while (parts.size() < 3) parts.emplace_back();
    return parts;
}

void write(const fs::path & p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of this process's own below the temporary folder, removed when
// the run ends.
fs::path scratch(const std::string & name) {
    static std::vector<fs::path> made;
    fs::path d = fs::temp_directory_path() / ("ossler-fuzz-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(vault::hidden_dir(d));
    if (made.empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto & p : made) fs::remove_all(p, ignored);
        });
    made.push_back(d);
    return d;
}

const fs::path & vault_dir() {
    static const fs::path dir = [] {
        // A note the vault keeps goes to the Trash of this scratch folder,
        // never to the Trash of whoever runs the fuzzer.
        const fs::path data = scratch("data");
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        return scratch("vault");
    }();
    return dir;
}

// The members but the vault's own, in order.
std::vector<std::pair<std::string, std::string>> own_members(std::string_view sidecar) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto members = vault::raw_members(sidecar);
    for (const auto & m : *members)
        if (m.key != "rev" && m.key != "noteMark") out.emplace_back(m.key, std::string(m.value));
    return out;
}

// A save of the interface's: the note it renders is UTF-8 text.
void commit_and_read(std::string_view sidecar, std::string_view note) {
    static const fs::path V = [] {
        (void)vault_dir();
        return scratch("commits");
    }();
    if (!vault::utf8_valid(note) || !vault::raw_members(sidecar)) return;
    const std::string id = "fuzz-commit";
    const auto outcome = vault::commit_doc(V, id, note, sidecar, std::nullopt);
    if (outcome.kind != vault::CommitOutcome::Written) std::abort();
    const auto read = vault::read_session(V, id);
    if (!read.note || *read.note != note || !read.sidecar) std::abort();
    if (vault::revision_of(*read.sidecar) != outcome.rev) std::abort();
    if (own_members(*read.sidecar) != own_members(sidecar)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const auto parts = split(std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string_view sidecar = parts[0], record = parts[1], note = parts[2];

    const json doc = json::parse(sidecar, nullptr, false);
    const json rec = json::parse(record, nullptr, false);
    if (auto row = vault::row_of(doc, rec.is_discarded() ? nullptr : &rec))
        (void)vault::to_json(*row).dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto gist = vault::gist_of(note)) {
        if (gist->empty()) std::abort();
    }
    (void)vault::note_state(std::string(sidecar), std::string(note));

    // The same files in a vault folder, read as the vault reads them.
    const fs::path & V = vault_dir();
    const std::string id = "fuzz-session";
    write(vault::sidecar_file(V, id), sidecar);
    write(V / (id + ".md"), note);
    (void)vault::read_session(V, id);
    (void)vault::note_at(V, id);
    (void)vault::search({V}, note.substr(0, 64), 5);

    commit_and_read(sidecar, note);
    return 0;
}
