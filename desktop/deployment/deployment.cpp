/*
 * Finds the service addresses for an account web address, from a process-wide cache or by asking
 * the web app. of() normalises the address, looks in the cache and, on a miss, takes a ticket,
 * reads over HTTP and hands the outcome to keep(). refresh() does the same on a detached thread
 * after dropping the old entry. Tickets order the reads, so that keep() can turn away an outcome
 * older than the last refresh.
 */
#include "deployment/deployment.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "deployment/built_in.h"
#include "platform/text.h"
#include "platform/url.h"
#include "services/service_http.h"

namespace deployment {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::string web;
    std::optional<Deployment> outcome;  // empty: the read failed
    Clock::time_point at;
};

// Every read and store takes a ticket in the order it begins. The outcome of
// a read begun before the last refresh of its address is not kept: what the
// web app said before cannot replace what it says now.
struct Cache {
    // Guards every member below. It is not recursive, and now is called while it is held, so a
    // clock must not call back into this cache.
    std::mutex m;
    std::vector<Entry> entries;
    std::map<std::string, std::uint64_t> refreshed;  // the ticket of the last refresh, by address
    std::uint64_t tickets = 0;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

Cache & cache() {
    static Cache * c = new Cache;  // lives as long as the process
    return *c;
}

std::string account_or_built_in(std::string_view account) {
    if (auto w = web_address(account)) return *w;
    return built_in_account();
}

std::uint64_t take_ticket() {
    auto & c = cache();
    std::lock_guard lock(c.m);
    return ++c.tickets;
}

void keep(const std::string & web, std::optional<Deployment> outcome, std::uint64_t ticket) {
    auto & c = cache();
    std::lock_guard lock(c.m);
    // Example: of() begins with ticket 1, then refresh() takes 2. If the read with ticket 1 ends
    // last, 1 < 2 and its outcome is dropped; the refresh's own ticket equals the mark and passes.
    if (auto r = c.refreshed.find(web); r != c.refreshed.end() && ticket < r->second) return;
    // Removing before appending keeps at most one entry per address.
    std::erase_if(c.entries, [&](const Entry & e) { return e.web == web; });
    c.entries.push_back({web, std::move(outcome), c.now()});
}

}  // namespace

commands::Json to_json(const Deployment & d) {
    commands::Json j = commands::Json::object();
    j["accountPages"] = d.accountPages;
    j["room"] = d.room;
    j["service"] = d.service;
    j["announced"] = d.announced;
    return j;
}

std::optional<std::string> web_address(std::string_view text) {
    auto u = platform::parse_web_address(platform::trim_white_space(text));
    if (!u) return std::nullopt;
    std::string href = u->href();
    while (!href.empty() && href.back() == '/') href.pop_back();
    return href;
}

Deployment fallback(const std::string & web) { return {web, built_in_rooms(), built_in_service(), false}; }

Cached cached(const std::string & web) {
    auto & c = cache();
    std::lock_guard lock(c.m);
    for (const Entry & e : c.entries) {
        if (e.web != web) continue;
        if (!e.outcome) {
            // The cast cuts fractions off: at 59.9 s the age is 59 and the failure still counts,
            // at 60 s it is 60 and the address reads as unknown.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(c.now() - e.at).count();
            if (age > 59) return {};
            return {Cached::Kind::Failure, {}};
        }
        return {Cached::Kind::Record, *e.outcome};
    }
    return {};
}

void store(const std::string & web, std::optional<Deployment> outcome) { keep(web, std::move(outcome), take_ticket()); }

std::optional<Deployment> read(const std::string & web) {
    services::ServiceRequest rq;
    // A normalised address has no trailing "/", so the join gives a single slash, also below a
    // path such as "/org".
    rq.url = web + "/api/deployment";
    rq.limit = std::chrono::seconds(4);
    auto answer = services::send(rq);
    if (!answer || answer->status >= 400) return std::nullopt;
    // With exceptions switched off, text that is not JSON comes back as a discarded value.
    const auto body = commands::Json::parse(answer->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    std::string addresses[3];
    const char * names[3] = {"accountPages", "room", "service"};
    // All three addresses must be valid; one bad member fails the whole record, so announced and
    // built-in addresses are never mixed.
    for (int i = 0; i < 3; ++i) {
        auto it = body.find(names[i]);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        auto w = web_address(it->get_ref<const std::string &>());
        if (!w) return std::nullopt;
        addresses[i] = std::move(*w);
    }
    return Deployment{addresses[0], addresses[1], addresses[2], true};
}

Deployment of(std::string_view account) {
    const std::string web = account_or_built_in(account);
    const Cached c = cached(web);
    if (c.kind == Cached::Kind::Record) return c.record;
    if (c.kind == Cached::Kind::Failure) return fallback(web);
    // Taken before the request starts, so that a refresh during the request gets a higher ticket.
    const std::uint64_t ticket = take_ticket();
    auto record = read(web);
    keep(web, record, ticket);
    // The caller gets what its own read gave, even if keep() turned that outcome away.
    return record ? *record : fallback(web);
}

void refresh(std::string_view account) {
    const std::string web = account_or_built_in(account);
    std::uint64_t ticket = 0;
    {
        // Dropping the entry and marking the ticket happen under one lock; otherwise an older read
        // could store its outcome between the two.
        auto & c = cache();
        std::lock_guard lock(c.m);
        std::erase_if(c.entries, [&](const Entry & e) { return e.web == web; });
        ticket = ++c.tickets;
        c.refreshed[web] = ticket;
    }
    try {
        // The thread outlives this call, so it captures the address and ticket by value.
        std::thread([web, ticket] { keep(web, read(web), ticket); }).detach();
    } catch (const std::exception & e) {
        // Without the thread the entry stays absent; the next use reads it.
        std::fprintf(stderr, "services: the deployment record was not refreshed: %s\n", e.what());
    }
}

void set_clock_for_tests(std::function<Clock::time_point()> f) {
    auto & c = cache();
    std::lock_guard lock(c.m);
    c.now = f ? std::move(f) : [] { return Clock::now(); };
}

void clear_for_tests() {
    auto & c = cache();
    std::lock_guard lock(c.m);
    c.entries.clear();
    c.refreshed.clear();
}

}  // namespace deployment
