// Fuzzes the vault's own JSON object reader, which copies a sidecar member
// by member: it must take exactly the texts that are one JSON object, give
// each member's value as a text that is itself JSON, and rebuild an object
// that reads back the same. The library's parser is the judge.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vault/note_mark.h"
#include "vault/raw_json.h"
#include "vault/revision.h"

namespace {

using json = nlohmann::json;

// The library's reading of the text as one object; nothing where the
// library is no judge: it ends its input at a NUL byte (which no JSON text
// holds, not even inside a string), and it refuses numbers beyond a double,
// which JSON allows and the vault copies as they stand.
std::optional<bool> is_object(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    try {
        return json::parse(text).is_object();
    } catch (const json::out_of_range &) {
        return std::nullopt;  // a number beyond a double
    } catch (const json::parse_error &) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto members = vault::raw_members(text);
    const auto judged = is_object(text);
    if (!judged) return 0;
    if (members.has_value() != *judged) std::abort();
    (void)vault::note_mark_of(text);
    const std::uint64_t rev = vault::revision_of(text);
    const auto revised = vault::with_revision(text, 7);
    if (!members) {
        if (rev != 0 || revised) std::abort();
        return 0;
    }
    // The revision counter is rewritten as the one last member.
    if (!revised || !json::accept(*revised)) std::abort();
    const json again = json::parse(*revised);
    if (again.value("rev", json()) != json(7) || vault::revision_of(*revised) != 7) std::abort();
    const json whole = json::parse(text);
    for (const auto & m : *members) {
        if (!json::accept(m.value)) std::abort();
        if (!whole.contains(m.key)) std::abort();
    }
    // Dropping nothing and adding one member keeps every member's value.
    const auto rebuilt = vault::with_members_replaced(text, {}, "\"zzz-added\":1");
    if (!rebuilt || !json::accept(*rebuilt)) std::abort();
    json back = json::parse(*rebuilt);
    back.erase("zzz-added");
    json expected = whole;
    expected.erase("zzz-added");
    if (back != expected) std::abort();
    // A revision read is the one plain number given once.
    if (rev != 0) {
        std::size_t given = 0;
        for (const auto & m : *members) given += m.key == "rev";
        if (given != 1 || whole.at("rev") != json(rev)) std::abort();
    }
    return 0;
}
