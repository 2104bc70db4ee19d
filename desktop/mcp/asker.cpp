#include "mcp/asker.h"

namespace mcp {

namespace {

using commands::Json;

const Json * entry(const Json & participants, std::string_view id) {
    if (!participants.is_object()) return nullptr;
    const auto it = participants.find(id);
    return it == participants.end() || !it->is_object() ? nullptr : &*it;
}

bool text_is(const Json & record, const char * key, std::string_view value) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string &>() == value;
}

}  // namespace

AskerStanding asker_of(const Json & participants, std::string_view agent, std::string_view asker) {
    const Json * a = entry(participants, asker);
    const Json * g = entry(participants, agent);
    // A connected human who was not removed (no "connected" counts as connected).
    const auto connected = a ? a->find("connected") : Json::const_iterator();
    const auto removed = a ? a->find("removed") : Json::const_iterator();
    const bool may_ask = a && text_is(*a, "kind", "human") && (connected == a->end() || *connected != false) &&
                         (removed == a->end() || removed->is_null());
    if (!may_ask) return {};
    const auto subrole = g ? g->find("userSubrole") : Json::const_iterator();
    const bool names_owner = g && text_is(*g, "kind", "agent") && subrole != g->end() && subrole->is_string();
    AskerStanding out;
    out.owner = names_owner && text_is(*a, "userSubrole", subrole->get_ref<const std::string &>());
    out.host = text_is(*a, "role", "host") || text_is(*a, "role", "moderator");
    return out;
}

}  // namespace mcp
