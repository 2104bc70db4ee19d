/*
 * Obtains, keeps, renews and revokes the access grants for calls to the meeting service.
 * grant_held answers from the door state when it can; otherwise it takes the minting lock, passes
 * may_mint, has mint trade the pairing for an account token and that for a grant, and lets publish
 * store it. The door-state lock is not held across network traffic or keychain reads. Instead,
 * generations read before such a step are compared after it, and a grant overtaken by a change is
 * given up for revocation. renew_grant_if_short takes the same path before a grant runs out.
 */
#include "mcp/grants.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "deployment/built_in.h"
#include "deployment/deployment.h"
#include "mcp/trust.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/service_http.h"

namespace mcp {

const char * const kRevokedAccess =
    "The account revoked this Ossler's MCP access. Unpair and pair the Ossler again to restore access.";
const char * const kPairingChanged = "The Ossler's pairing changed while it renewed MCP access. Try again.";
const char * const kTooLate = "The Ossler could not reach the meeting service in time. Nothing was changed.";

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// 42900 s, or 11 h 55 min: five minutes less than the 12 h mint asks for, so a grant stops being
// handed out before the service ends it.
constexpr auto kGrantLife = 43200s - 300s;
constexpr auto kAccountTokenLife = 600s;
// 4 h. With a life of 42900 s, a grant becomes due for renewal once it is older than 28500 s, or 7
// h 55 min.
constexpr auto kRenewBelow = 14400s;

// The replaceable clock for grant expiry and the age of the cached account token. Deadlines read
// Clock::now() directly and do not follow it.
struct Clocks {
    std::mutex m;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Never destroyed, like the other statics here, so a detached revocation thread can still use it
// while the process exits.
Clocks & clocks() {
    static Clocks * c = new Clocks;
    return *c;
}

// The clock function runs with the lock held, so a replacement must not call back into now() or
// set_clock_for_tests.
Clock::time_point now() {
    auto & c = clocks();
    std::lock_guard lock(c.m);
    return c.now();
}

// The time left until a deadline of the real monotonic clock, at least
// 1 ms and at most `most`.
std::chrono::milliseconds left_until(Clock::time_point deadline, std::chrono::milliseconds most = 20s) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already passed still yields 1 ms, not zero, so callers that must not start late
    // have to ask passed() themselves. With 45 s left the default cap gives 20 s.
    return std::clamp(left, std::chrono::milliseconds(1), most);
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Holds one token at a time; a token for another pairing replaces it. `key` is unset while the
// cache is empty.
struct AccountTokenCache {
    std::mutex m;
    std::optional<std::string> key;
    std::string token;
    Clock::time_point at;
    std::uint64_t forgotten = 0;  // rises each time the cache is emptied
};

AccountTokenCache & account_tokens() {
    static AccountTokenCache * c = new AccountTokenCache;
    return *c;
}

// Held from the last look at the slot until the new grant is published, so threads that need a
// grant together cause one mint.
std::mutex & minting() {
    static std::mutex * m = new std::mutex;
    return *m;
}

// Compares only the account address and the pairing token; a different service address alone does
// not count as another pairing.
bool pairing_is(const BridgeState & p, const BridgeConfig & c) {
    return p.authUrl == c.authUrl && p.accountToken == c.accountToken;
}

// Ends a foreign message as a sentence: " no access " becomes "no access.", while "Denied!" keeps
// its own mark.
std::string with_stop(std::string text) {
    text = std::string(platform::trim_white_space(text));
    if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
    return text;
}

// SipHash-1-3 with a zero key.
std::uint64_t siphash13(const std::string & bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    // One round per word, and three at the end: the 1 and the 3 of the name.
    const auto word = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Builds the word from its highest byte down, which reads it as little-endian on any
        // machine.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
        word(m);
    }
    // The closing word is mixed in even when no bytes are left over. Its top byte is the length
    // modulo 256 and the 0 to 7 remaining bytes fill it from below: for 11 bytes, 11 goes on top
    // and bytes 8 to 10 sit at shifts 0, 8 and 16.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    word(last);
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// An empty function restores the real clock.
void set_clock_for_tests(std::function<Clock::time_point()> f) {
    auto & c = clocks();
    std::lock_guard lock(c.m);
    c.now = f ? std::move(f) : [] { return Clock::now(); };
}

namespace {

// The pairing in force, read without the door-state lock (the keychain may
// wait for the person to unlock the keyring, and nothing else that needs the
// door state waits with it), and the door generation it belongs to: every
// applied pairing change raises the generation in the same hold of the lock
// in which it writes, so a pairing read between two equal generations is the
// one in force while the door state is held again.
struct PairingRead {
    BridgeState pairing;
    std::uint64_t generation = 0;
};

PairingRead read_pairing() {
    PairingRead r;
    {
        // The generation must be read before the pairing. If a change raises it from 4 to 5 in
        // between, the caller holds 4, sees 5 and gives up; read the other way round, an old
        // pairing could be matched with generation 5.
        Door d = door();
        r.generation = d->generation;
    }
    r.pairing = bridge_state();
    return r;
}

}  // namespace

// Gives nothing when the pairing is not the caller's, changed during the read, or has no unexpired
// grant. The caller cannot tell these apart; grant_held goes on to may_mint, which names the
// reason.
std::optional<HeldGrant> current_grant(const BridgeConfig & config) {
    const PairingRead read = read_pairing();
    if (!pairing_is(read.pairing, config)) return std::nullopt;
    Door d = door();
    if (d->generation != read.generation) return std::nullopt;  // paired again meanwhile
    GrantSlot & slot = d->slot(service_url(config));
    // The expiry must lie strictly ahead: a grant that ends at this very moment is not used.
    if (!slot.grant || !(slot.grant->expiry > now())) return std::nullopt;
    return HeldGrant{slot.grant->token, slot.generation, d->generation};
}

// std::mutex has no timed wait, so this polls every 5 ms. The first try comes before the deadline
// test, so a free lock is obtained even when time is up. On success the caller owns the lock.
platform::Result<std::unique_lock<std::mutex>> minting_by(Clock::time_point deadline) {
    std::unique_lock lock(minting(), std::defer_lock);
    while (!lock.try_lock()) {
        if (passed(deadline)) return platform::fail(kTooLate);
        std::this_thread::sleep_for(5ms);
    }
    return lock;
}

// To be called with the minting lock held. `generation` is the door generation the caller read
// before it waited for that lock, so a pairing applied during the wait is noticed here.
platform::Status may_mint(const BridgeConfig & config, std::uint64_t generation, Clock::time_point deadline) {
    if (access_was_revoked(config)) return platform::fail(kRevokedAccess);
    std::uint64_t current = 0;
    {
        Door d = door();
        current = d->generation;
    }
    // The door lock is already released at this point, because bridge_state may wait for the
    // keychain.
    if (current != generation || !pairing_is(bridge_state(), config)) return platform::fail(kPairingChanged);
    if (passed(deadline)) return platform::fail(kTooLate);
    return {};
}

// Creates the slot when it is missing, so a first mint has a generation to compare as well.
std::uint64_t slot_generation(const BridgeConfig & config) {
    Door d = door();
    return d->slot(service_url(config)).generation;
}

// Raising the counter also reaches a fetch under way: fresh_jwt compares it before storing and
// then keeps nothing.
void forget_account_token() {
    auto & c = account_tokens();
    std::lock_guard lock(c.m);
    c.key.reset();
    c.token.clear();
    ++c.forgotten;
}

// Three outcomes: a token, an empty optional, or an error. Empty covers no pairing, a failed
// request, a status of 400 or more and an unusable body; an error is returned only when the token
// was refused for sending. Callers must test both layers.
platform::Result<std::optional<std::string>> fresh_jwt(const BridgeConfig & config, Clock::time_point deadline) {
    if (config.accountToken.empty()) return std::optional<std::string>{};
    // The line break keeps the parts apart; without it, "ab" with "c" and "a" with "bc" would
    // share a key.
    const std::string key = config.authUrl + "\n" + config.accountToken;
    std::uint64_t forgotten = 0;
    {
        auto & c = account_tokens();
        std::lock_guard lock(c.m);
        // A token is reused while it is younger than 600 s. The lock is dropped before the
        // request, so two threads may both fetch.
        if (c.key == key && now() - c.at < kAccountTokenLife) return std::optional<std::string>{c.token};
        forgotten = c.forgotten;
    }
    const std::string web = deployment::web_address(config.authUrl).value_or(deployment::built_in_account());
    services::ServiceRequest rq;
    rq.url = web + "/api/auth/token";
    rq.bearer = config.accountToken;
    rq.limit = left_until(deadline);
    auto answer = services::send(rq);
    if (!answer) {
        // The refusal to send the pairing token over plain http is said as it is.
        if (answer.error().starts_with("The Ossler does not send")) return platform::fail(answer.error());
        return std::optional<std::string>{};
    }
    if (answer->status >= 400) return std::optional<std::string>{};
    const auto body = Json::parse(answer->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::optional<std::string>{};
    auto it = body.find("token");
    if (it == body.end() || !it->is_string()) return std::optional<std::string>{};
    std::string token = it->get<std::string>();
    // A token fetched while the pairing changed is used once, not kept. The
    // pairing is read outside the cache's lock (the keychain may wait for
    // the person); an applied pairing empties the cache after it is written,
    // so a cache emptied since the lookup above keeps nothing either.
    const bool in_force = pairing_is(bridge_state(), config);
    {
        auto & c = account_tokens();
        std::lock_guard lock(c.m);
        if (in_force && c.forgotten == forgotten) {
            c.key = key;
            c.token = token;
            c.at = now();
        }
    }
    // The token is returned whether or not it was cached.
    return std::optional<std::string>{std::move(token)};
}

// The name ends up in the JSON body of mint, and dump() throws on invalid UTF-8, so such output is
// replaced like a failed or empty one.
std::string device_name() {
    auto r = platform::run_captured({"hostname", {"-s"}, {}, {}}, 5s);
    if (!r || !platform::valid_utf8(r->out)) return "this computer";
    const std::string name(platform::trim_white_space(r->out));
    return name.empty() ? "this computer" : name;
}

std::string iso_utc(std::uint64_t seconds) {
    // Days to a civil date in the proleptic Gregorian calendar (H. Hinnant's
    // days_from_civil inverse), in 64-bit arithmetic.
    const auto days = static_cast<std::int64_t>(seconds / 86400);
    const auto rest = static_cast<int>(seconds % 86400);
    // Counts days from 1 March of year 0, which lies 719468 days before 1970. Starting years in
    // March puts the leap day last, so it does not shift the months before it. An era is 400
    // years, or 146097 days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March as 0. For second 0: z is 719468, era 4, doe 135080, yoe 369
    // and doy 306, so mp is 10 and day 1. That gives month 1 and year 369 + 1600 + 1 = 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month, day, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return out;
}

// Joins two 64-bit hashes of the same text, told apart by the leading byte 0 or 1, into 32 hex
// digits; the 33rd char is the terminator. Nothing random goes in, so equal texts give equal
// digests in every run.
std::string digest(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + 2);
    bytes += '\x00';
    bytes.append(text);
    bytes += '\xff';
    const std::uint64_t a = siphash13(bytes);
    bytes[0] = '\x01';
    const std::uint64_t b = siphash13(bytes);
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return out;
}

// Makes a grant but does not store it; that is left to publish, which checks that the grant is
// still wanted. The callers here hold the minting lock.
platform::Result<Grant> mint(const BridgeConfig & config, Clock::time_point deadline) {
    // 1. Only to a trusted service.
    const std::string service = service_url(config);
    // Comes first, so that no token is fetched or sent for a service that fails the check.
    if (auto t = trust::check(service); !t) return platform::fail(t.error());
    // 2. The account token.
    auto jwt = fresh_jwt(config, deadline);
    if (!jwt) return platform::fail(jwt.error());
    // The reasons are tested in this order because running out of time also shows up as a missing
    // token; only a config without an account token is reported as not paired.
    if (!*jwt) {
        if (passed(deadline)) return platform::fail(kTooLate);
        if (!config.accountToken.empty())
            return platform::fail("The account service did not answer, so the Ossler could not renew MCP access.");
        return platform::fail(
            "This Ossler is not paired with an account. Pair it under Settings > Account, or on the Ossler home page.");
    }
    // 3.-4. The request: members in key order.
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The wall clock serves here because the service gets a calendar date, while the stored expiry
    // uses the steady clock, which does not jump when the time is set. A clock before 1970 counts
    // as 0.
    const std::uint64_t expires = (unix_now > 0 ? static_cast<std::uint64_t>(unix_now) : 0) + 43200;
    Json body = Json::object();
    // ordered_json writes members in the order of insertion, so the order of these assignments is
    // the order on the wire.
    body["expiresAt"] = iso_utc(expires);
    body["label"] = "Ossler local access: " + device_name();
    body["scopes"] = Json::array({"read", "write"});
    // 5.-6.
    if (passed(deadline)) return platform::fail(kTooLate);
    services::ServiceRequest rq;
    rq.method = "POST";
    rq.url = service + "/api/grants";
    rq.bearer = **jwt;
    rq.json = body.dump();
    // Measured again here, because the token request and the host name lookup have used up part of
    // the time.
    rq.limit = left_until(deadline);
    auto answer = services::send(rq);
    // 7. Transport.
    if (!answer) return platform::fail(answer.error());
    // 8. A refusal.
    if (answer->status >= 400 && answer->status <= 599) {
        const auto o = trust::origin(service);
        const std::string named = o ? *o : service;
        const auto doc = Json::parse(answer->body, nullptr, false);
        // A body that failed to parse is no object either, so it falls through to the message with
        // the bare status.
        if (doc.is_object())
            if (auto it = doc.find("detail"); it != doc.end() && it->is_string())
                return platform::fail("The meeting service at " + named + " refused the Ossler's grant: " +
                                      with_stop(it->get<std::string>()));
        return platform::fail("The meeting service at " + named + " refused the Ossler's grant (" +
                              std::to_string(answer->status) + ").");
    }
    // 9. The grant.
    const auto doc = Json::parse(answer->body, nullptr, false);
    if (doc.is_discarded()) return platform::fail("error decoding response body: the answer is not JSON");
    const auto token = doc.is_object() ? doc.find("token") : doc.end();
    if (!doc.is_object() || token == doc.end() || !token->is_string())
        return platform::fail("The meeting service returned no grant token.");
    // A missing id is no error: the grant works, but revoke returns at once for an empty id.
    std::string id;
    if (auto g = doc.find("grant"); g != doc.end() && g->is_object())
        if (auto i = g->find("id"); i != g->end() && i->is_string()) id = i->get<std::string>();
    // 10.
    return Grant{std::move(id), token->get<std::string>(), now() + kGrantLife};
}

// Stores the grant only if nothing changed since `expected` was read. Otherwise the grant is sent
// off for revocation and the caller gets an error, although the mint itself succeeded.
platform::Result<HeldGrant> publish(const BridgeConfig & config, std::uint64_t expected, Grant grant) {
    {
        const PairingRead read = read_pairing();
        const BridgeState & p = read.pairing;
        Door d = door();
        GrantSlot & slot = d->slot(service_url(config));
        // With `expected` at 3, storing raises the slot to 4. If the slot was dropped during the
        // mint it already stands at 4, the test fails and the dropped grant is not replaced.
        if (d->generation == read.generation && slot.generation == expected && pairing_is(p, config) && !d->revoked &&
            !p.accessRevoked) {
            slot.generation = expected + 1;
            // The token is copied before the next line moves the grant away.
            HeldGrant held{grant.token, slot.generation, d->generation};
            slot.grant = std::move(grant);
            return held;
        }
    }
    try {
        // Detached so that the caller does not wait for another request. The thread has its own
        // copies of the config and the id; the id is intact because the grant is moved only on the
        // path that returns above. Starting a thread can throw, hence the catch.
        std::thread([config, id = grant.id] { revoke(config, id, config.serviceUrl); }).detach();
    } catch (const std::exception & e) {
        std::fprintf(stderr, "mcp: grant revocation failed: %s\n", e.what());
    }
    return platform::fail(kPairingChanged);
}

// An empty optional means not paired, which is no error here; other failures come back as an error
// text.
platform::Result<std::optional<HeldGrant>> grant_held(const BridgeConfig & config, Clock::time_point deadline) {
    // 1. Not paired: the caller decides.
    if (config.accountToken.empty()) return std::optional<HeldGrant>{};
    // 2. The deployment record fills the cache service_url reads.
    deployment::of(config.authUrl);
    if (auto t = trust::check(service_url(config)); !t) return platform::fail(t.error());
    // 3.
    std::uint64_t generation = 0;
    {
        Door d = door();
        // Read before the wait for the minting lock; read after it, a pairing change during the
        // wait would go unseen by may_mint.
        generation = d->generation;
    }
    // 4.-5.
    if (access_was_revoked(config)) return platform::fail(kRevokedAccess);
    if (auto held = current_grant(config)) return std::optional<HeldGrant>{std::move(*held)};
    // 6.-7. One mint at a time; a thread that waited finds the new grant.
    auto lock = minting_by(deadline);
    if (!lock) return platform::fail(lock.error());
    if (auto held = current_grant(config)) return std::optional<HeldGrant>{std::move(*held)};
    // 8.-11.
    if (auto gate = may_mint(config, generation, deadline); !gate) return platform::fail(gate.error());
    // Read before the network step, so publish can tell whether the slot changed during the mint.
    const std::uint64_t expected = slot_generation(config);
    auto grant = mint(config, deadline);
    if (!grant) return platform::fail(grant.error());
    auto held = publish(config, expected, std::move(*grant));
    if (!held) return platform::fail(held.error());
    return std::optional<HeldGrant>{std::move(*held)};
}

// Success also means that there was nothing to do: skipped, not paired, revoked, no grant in the
// slot, or enough time left.
platform::Status renew_grant_if_short(const BridgeConfig & config, bool skip) {
    if (skip || config.accountToken.empty() || access_was_revoked(config)) return {};
    const std::string service = service_url(config);
    if (auto t = trust::check(service); !t) return t;
    const auto deadline = Clock::now() + 20s;
    std::uint64_t generation = 0;
    {
        Door d = door();
        generation = d->generation;
    }
    auto lock = minting_by(deadline);
    if (!lock) return platform::fail(lock.error());
    if (auto gate = may_mint(config, generation, deadline); !gate) return gate;
    bool renew = false;
    std::uint64_t expected = 0;
    {
        Door d = door();
        GrantSlot & slot = d->slot(service);
        // Only an existing grant is renewed; the first one is minted by grant_held when a call
        // needs it.
        if (slot.grant) {
            const auto t = now();
            // An expired grant counts as zero time left and is renewed. With 3 h 59 min left it is
            // renewed too; with exactly 4 h it is not.
            const auto remaining = slot.grant->expiry > t ? slot.grant->expiry - t : Clock::duration::zero();
            renew = remaining < kRenewBelow;
        }
        // Taken in the same hold of the lock as the remaining time, so both describe the same
        // grant.
        expected = slot.generation;
    }
    if (!renew) return {};
    auto grant = mint(config, deadline);
    if (!grant) return platform::fail(grant.error());
    if (auto held = publish(config, expected, std::move(*grant)); !held) return platform::fail(held.error());
    return {};
}

// Best effort: nothing is returned, and a failed request only leaves a line on stderr. The early
// returns for an empty id, an untrusted service or a missing token are silent.
void revoke(const BridgeConfig & config, const std::string & grant_id, const std::string & configured) {
    if (grant_id.empty()) return;
    const std::string service = service_url(config);
    if (!trust::trusted_under(service, configured, config.authUrl)) return;
    // The token request and the deletion each get a limit of 5 s of their own.
    auto jwt = fresh_jwt(config, Clock::now() + 5s);
    if (!jwt || !*jwt) return;
    services::ServiceRequest rq;
    rq.method = "DELETE";
    rq.url = service + "/api/grants/" + grant_id;
    rq.bearer = **jwt;
    rq.limit = 5s;
    auto answer = services::send(rq);
    if (!answer) {
        std::fprintf(stderr, "mcp: grant revocation failed: %s\n", answer.error().c_str());
    } else if (answer->status >= 400) {
        std::fprintf(stderr, "mcp: grant revocation failed: HTTP status %ld for url (%s)\n", answer->status, rq.url.c_str());
    }
}

// Empties matching slots but leaves them in the list. The raised generation makes a renewal that
// started from the dropped grant fail in publish, so it does not come back.
void drop_grants_at(std::string_view origin) {
    Door d = door();
    for (auto & slot : d->slots) {
        if (!slot.grant) continue;
        const auto o = trust::origin(slot.service);
        // A slot whose address yields no origin cannot match and keeps its grant.
        if (!o || *o != origin) continue;
        slot.grant.reset();
        ++slot.generation;
    }
}

}  // namespace mcp
