// vault_search: the notes of the vault folders that hold every word of the
// query, best first.
#include <algorithm>

#include "mcp_tools/steps.h"
#include "vault/search.h"

namespace mcp_tools {

namespace {

constexpr std::size_t kDefaultLimit = 8, kMostHits = 25;

// A whole number that is not negative, brought into 1 to 25; anything else
// (a text, a fraction, a negative number, nothing) is the default.
std::size_t limit_of(const Json & arguments) {
    if (!arguments.is_object()) return kDefaultLimit;
    const auto it = arguments.find("limit");
    if (it == arguments.end()) return kDefaultLimit;
    if (it->is_number_unsigned()) return std::clamp<std::size_t>(it->get<std::uint64_t>(), 1, kMostHits);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return std::clamp<std::size_t>(static_cast<std::size_t>(it->get<std::int64_t>()), 1, kMostHits);
    return kDefaultLimit;
}

}  // namespace

Json vault_search(const std::vector<std::filesystem::path> & folders, const Json & arguments, Deadline deadline) {
    const auto query = text_arg(arguments, "query");
    if (!query) return err("vault_search requires a \"query\" with the words that must appear in the note.");
    if (folders.empty())
        return err("No vault is available on this machine. Open the Ossler and set a folder under Settings > Your sessions.");
    const auto found = vault::search(folders, *query, limit_of(arguments), deadline);
    if (!found) return err(found.error());
    const auto & hits = *found;
    Json vaults = Json::array();
    for (const auto & f : folders) vaults.push_back(f.string());
    Json results = Json::array();
    for (const auto & h : hits) results.push_back(Json(vault::to_json(h)));
    return ok(Json{{"ok", true},
                   {"query", *query},
                   {"count", hits.size()},
                   {"vaults", std::move(vaults)},
                   {"results", std::move(results)},
                   {"note", "Every result is a file on this machine; read `path` for the full note. Nothing here was sent anywhere."}});
}

}  // namespace mcp_tools
