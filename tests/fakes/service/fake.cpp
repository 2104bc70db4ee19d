// The request path every answer takes: logged, then a scripted answer when
// one waits for this method and path, else the built-in route.
#include <chrono>
#include <thread>

#include "fake.h"

namespace fake {

Fake::Fake() { reset(); }

// Routes, `base` and `counter` survive a reset, so ids issued afterwards do not repeat earlier
// ones.
void Fake::reset() {
    state = Json::object();
    state["deployment"] = nullptr;     // null: {base, base/rooms, base}
    state["pairingTokens"] = nullptr;  // null: any non-empty pairing token
    state["anonymousMcp"] = true;      // /mcp without a bearer is answered
    state["tools"] = Json::array();
    state["toolResults"] = Json::object();
    state["refusal"] = "rest";         // rest, toolText, toolStructured, bare
    state["deviceApproval"] = "now";   // now, pending, denied
    state["jobs"] = Json::array();     // queued assistant jobs (room.cpp)
    state["rooms"] = Json::object();   // scripted rooms by session id (room.cpp)
    state["user"] = Json{{"id", "user-1"}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"}};
    log = Json::array();
    mcp_received = Json::array();
    scripts.clear();
    grants.clear();
    account_tokens.clear();
    device_codes.clear();
}

// A missing key yields the static null, so the returned reference is always valid to read. For a
// present key it points into `state`, hence the need to keep `m` held while using it.
const Json & Fake::setting(const std::string & key) {
    static const Json null_value = nullptr;
    auto it = state.find(key);
    return it == state.end() ? null_value : *it;
}

// One counter serves all prefixes: "device-1" may be followed by "pairing-2".
std::string Fake::next_id(const std::string & prefix) { return prefix + "-" + std::to_string(++counter); }

// `routes_` is not guarded by `m`, so routes must be added before requests are served. Their order
// matters, as the first match wins in handle().
void Fake::route(const std::string & method, const std::string & pattern, Handler handler) {
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void Fake::handle(const httplib::Request & req, httplib::Response & res) {
    // Control requests skip both the log and the scripts, so a test can steer the fake without
    // altering what it measures.
    const bool control = req.path.starts_with("/_fake/");
    std::optional<Scripted> scripted;
    if (!control) {
        std::lock_guard lock(m);
        Json entry = Json::object();
        entry["method"] = req.method;
        entry["path"] = req.path;
        // The query is cut from the raw target: "/a?x=1" logs "x=1".
        const auto q = req.target.find('?');
        entry["query"] = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        entry["authorization"] = req.has_header("Authorization") ? Json(req.get_header_value("Authorization")) : Json(nullptr);
        entry["contentType"] = req.has_header("Content-Type") ? Json(req.get_header_value("Content-Type")) : Json(nullptr);
        entry["body"] = req.body;
        log.push_back(std::move(entry));
        // The key holds the path without its query, so one script answers whatever the query is.
        auto it = scripts.find(req.method + " " + req.path);
        if (it != scripts.end() && !it->second.empty()) {
            // Copied, because the queue entry may be erased next and the answer is sent after the
            // lock is released.
            scripted = it->second.front();
            // A count of 3 falls to 2, then 1, then the entry is erased and the next in the queue
            // takes over. A count of 0 matches neither branch, so the entry stays in front for
            // good.
            if (scripted->times == 1) it->second.erase(it->second.begin());
            else if (scripted->times > 1) --it->second.front().times;
        }
    }
    if (scripted) {
        // Sleeps without `m`, so a delayed answer does not hold up other requests.
        if (scripted->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
        res.status = scripted->status;
        for (const auto & [k, v] : scripted->headers) res.set_header(k, v);
        res.set_content(scripted->body, scripted->content_type.empty() ? "text/plain" : scripted->content_type.c_str());
        return;
    }
    // The lock must be released by now: handlers take `m` themselves, and a std::mutex cannot be
    // locked twice by one thread.
    for (const auto & r : routes_) {
        std::smatch match;
        if (r.method == req.method && std::regex_match(req.path, match, r.pattern)) {
            std::vector<std::string> groups;
            // Starts at 1 because match[0] is the whole path; a handler's first group is thus the
            // pattern's first capture.
            for (std::size_t i = 1; i < match.size(); ++i) groups.push_back(match[i].str());
            r.handler(req, res, groups);
            return;
        }
    }
    reply_json(res, 404, Json{{"detail", "Not found."}});
}

void reply_json(httplib::Response & res, int status, const Json & body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<std::string> bearer(const httplib::Request & req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    const std::string v = req.get_header_value("Authorization");
    // "Bearer " is 7 characters long, so a size of 7 means an empty token. The prefix is compared
    // case-sensitively.
    if (!v.starts_with("Bearer ") || v.size() == 7) return std::nullopt;
    return v.substr(7);
}

// Parsing does not throw on bad input; the discarded value fails is_object(), which callers test
// before reading members.
Json json_body(const httplib::Request & req) { return Json::parse(req.body, nullptr, false); }

}  // namespace fake
