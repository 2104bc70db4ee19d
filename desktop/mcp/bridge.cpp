#include "mcp/bridge.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "commands/strict_json.h"
#include "deployment/built_in.h"
#include "deployment/deployment.h"
#include "launch/launch.h"
#include "mcp/grants.h"
#include "mcp/runs.h"
#include "mcp/trust.h"
#include "platform/atomic_file.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char * kTokenName = "pairing-token";
constexpr const char * kTokenLabel = "Tavelle Ossler pairing";

std::filesystem::path agent_file() { return settings::data_dir() / "agent.json"; }

std::string trimmed(std::string_view text) { return std::string(platform::trim_white_space(text)); }

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The pairing of a run whose account web address the launch fixes: memory
// only, for the life of the process.
struct LaunchPairing {
    std::mutex m;
    std::string token;
    bool revoked = false;
};

LaunchPairing & launch_pairing() {
    static LaunchPairing * p = new LaunchPairing;
    return *p;
}

struct KnownServices {
    std::mutex m;
    std::vector<std::string> list;
};

KnownServices & known_services() {
    static KnownServices * k = new KnownServices;
    return *k;
}

struct PairingEnds {
    std::mutex m;
    std::multimap<int, std::function<void()>> work;
};

PairingEnds & pairing_ends() {
    static PairingEnds * p = new PairingEnds;
    return *p;
}

void run_pairing_ends() {
    std::vector<std::function<void()>> work;
    {
        auto & p = pairing_ends();
        std::lock_guard lock(p.m);
        for (const auto & [step, fn] : p.work) work.push_back(fn);
    }
    for (const auto & fn : work) {
        try {
            fn();
        } catch (const std::exception & e) {
            std::fprintf(stderr, "mcp: ending the work of the old pairing failed: %s\n", e.what());
        }
    }
}

// agent.json as read: the three fields and a token an older version left
// there. Nothing when the file is missing or not the record (no JSON, not
// an object, a key twice or of the wrong type).
struct AgentFile {
    std::string authUrl, serviceUrl, legacyToken;
    bool accessRevoked = false;
};

std::optional<AgentFile> read_agent_file() {
    const auto text = platform::read_file(agent_file());
    if (!text) return std::nullopt;
    const auto read = commands::parse_strict(*text);
    if (!read || !read->is_object()) return std::nullopt;
    const Json & doc = *read;
    AgentFile f;
    const auto text_member = [&](const char * key, std::string & into) {
        auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!text_member("authUrl", f.authUrl) || !text_member("serviceUrl", f.serviceUrl) ||
        !text_member("accountToken", f.legacyToken))
        return std::nullopt;
    if (auto it = doc.find("accessRevoked"); it != doc.end()) {
        if (!it->is_boolean()) return std::nullopt;
        f.accessRevoked = it->get<bool>();
    }
    return f;
}

platform::Status write_agent_file(const BridgeState & s) {
    if (auto d = platform::create_dirs(settings::data_dir(), platform::kPrivateFolder); !d) return d;
    Json doc = Json::object();
    doc["authUrl"] = s.authUrl;
    doc["serviceUrl"] = s.serviceUrl;
    doc["accessRevoked"] = s.accessRevoked;
    return platform::write_file_atomic(agent_file(), doc.dump(2, ' ', false, Json::error_handler_t::replace), platform::kPrivateFile);
}

platform::keychain::Item token_item() { return settings::keychain_item(kTokenName); }

bool same_account(const BridgeState & a, const BridgeConfig & b) {
    return a.authUrl == b.authUrl && a.accountToken == b.accountToken;
}

}  // namespace

BridgeConfig BridgeConfig::for_service(std::string_view service) const {
    BridgeConfig c = *this;
    std::string t = trimmed(service);
    if (!t.empty()) c.serviceUrl = std::move(t);
    return c;
}

std::string pairing_token_account() { return token_item().account; }

namespace {

// A stored pairing as read, and whether agent.json names one whose token the
// keychain could not give (locked, its question closed): that is a pairing
// held, not "not paired".
struct Stored {
    BridgeState state;
    bool token_unread = false;
};

Stored read_stored() {
    const auto file = read_agent_file();
    if (!file) return {};
    BridgeState s{file->authUrl, "", file->serviceUrl, file->accessRevoked};
    if (!file->legacyToken.empty()) {
        // A token an older version kept in the file moves to the keychain;
        // the file loses it only once the keychain holds it.
        s.accountToken = file->legacyToken;
        if (platform::keychain::set(token_item(), kTokenLabel, s.accountToken)) {
            if (auto w = write_agent_file(s); !w)
                std::fprintf(stderr, "services: agent.json still holds the pairing token: %s\n", w.error().c_str());
        }
        return {s};
    }
    const auto token = platform::keychain::get(token_item());
    if (token && *token) s.accountToken = **token;
    return {s, !token};
}

// The pairing in force, as bridge_state gives it; a token the launch holds
// in memory is always read.
Stored in_force() {
    Stored s = read_stored();
    const auto & l = launch::current();
    auto & lp = launch_pairing();
    std::lock_guard lock(lp.m);
    if (l.serviceUrl) s.state.serviceUrl = *l.serviceUrl;
    if (l.accountUrl) {
        s.state.authUrl = *l.accountUrl;
        s.state.accountToken = lp.token;
        s.state.accessRevoked = lp.revoked;
        s.token_unread = false;
    }
    return s;
}

}  // namespace

BridgeState stored_state() { return read_stored().state; }

platform::Status write_bridge_state(const BridgeState & s) {
    if (auto d = platform::create_dirs(settings::data_dir(), platform::kPrivateFolder); !d) return d;
    // The token held so far goes back when agent.json cannot follow it: a
    // token is never read beside the account address of another pairing.
    const auto prior = platform::keychain::get(token_item());
    auto k = s.accountToken.empty() ? platform::keychain::remove(token_item())
                                    : platform::keychain::set(token_item(), kTokenLabel, s.accountToken);
    if (!k) return k;
    auto w = write_agent_file(s);
    if (!w) {
        platform::Status put_back = platform::fail("the token it held could not be read");
        if (prior)
            put_back = *prior ? platform::keychain::set(token_item(), kTokenLabel, **prior) : platform::keychain::remove(token_item());
        if (!put_back)
            std::fprintf(stderr, "services: agent.json was not written and the keychain keeps the new pairing: %s\n",
                         put_back.error().c_str());
    }
    return w;
}

BridgeState bridge_state() { return in_force().state; }

platform::Status foreign_to_launch(const BridgeConfig & config) {
    const auto & fixed = launch::current().accountUrl;
    if (!fixed || config.accountToken.empty()) return {};
    const std::string given = trimmed(config.authUrl);
    if (without_trailing_slashes(given) == *fixed) return {};
    return platform::fail("The Ossler did not use this pairing. It is for " + given +
                          ", and this launch uses the account server " + *fixed + ".");
}

platform::Status apply_bridge(const BridgeConfig & config, bool start) {
    // 1. A pairing for another account server changes nothing.
    if (auto s = foreign_to_launch(config); !s) return s;
    const auto & l = launch::current();
    // 2. The wanted pairing.
    BridgeConfig want = config;
    if (l.accountUrl) want.authUrl = *l.accountUrl;
    if (l.serviceUrl) want.serviceUrl = *l.serviceUrl;
    // A held pairing whose token cannot be read now still wins: taking it
    // for none would let the page's pairing replace it.
    const auto held_wins = [&](const Stored & held) {
        const BridgeState & c = held.state;
        return start && (held.token_unread ||
                         (!c.accountToken.empty() && (c.authUrl != want.authUrl || c.accountToken != want.accountToken)));
    };
    // 3.-4. At start the pairing this device holds wins.
    const Stored held1 = in_force();
    if (held_wins(held1)) return {};
    const BridgeState & c1 = held1.state;
    // 5. Another account web address: read its deployment record again.
    if (c1.authUrl != want.authUrl) deployment::refresh(want.authUrl);
    // 6. Unpaired or paired again: the work of the old pairing ends.
    // The doors of runs still going (an agent slow to stop, an end that did
    // not finish in time) close before the new pairing is in force. A held
    // token the keychain cannot give now may be another one: its work ends too.
    if (!start && (held1.token_unread || (!c1.accountToken.empty() && c1.accountToken != want.accountToken))) {
        run_pairing_ends();
        end_every_run();
    }

    struct Taken {
        std::string service;
        Grant grant;
    };
    std::vector<Taken> taken;
    BridgeState c2;
    {
        // 7.-13. Under the door-state lock.
        Door d = door();
        const Stored held2 = in_force();
        if (held_wins(held2)) return {};
        c2 = held2.state;
        const bool same = same_account(c2, want);
        const bool unchanged = same && c2.serviceUrl == want.serviceUrl;
        const bool revoked = same && (c2.accessRevoked || d->revoked);
        if (l.accountUrl) {
            auto & lp = launch_pairing();
            std::lock_guard lock(lp.m);
            lp.token = want.accountToken;
            lp.revoked = revoked;
        }
        const BridgeState s = stored_state();
        BridgeState next;
        next.authUrl = l.accountUrl ? s.authUrl : config.authUrl;
        next.accountToken = l.accountUrl ? s.accountToken : config.accountToken;
        next.serviceUrl = l.serviceUrl ? s.serviceUrl : config.serviceUrl;
        next.accessRevoked = l.accountUrl ? s.accessRevoked : revoked;
        // With a launch account the stored token stays as the keychain holds it.
        auto w = l.accountUrl ? write_agent_file(next) : write_bridge_state(next);
        if (!w) return w;
        if (!same) d->revoked = false;
        if (!unchanged) {
            ++d->generation;
            for (auto & slot : d->slots) {
                ++slot.generation;
                if (slot.grant) taken.push_back({slot.service, std::move(*slot.grant)});
                slot.grant.reset();
            }
        }
    }
    // 14. Grants of the old token are revoked with it; others are dropped.
    if (!c2.accountToken.empty() && c2.accountToken != want.accountToken) {
        for (const auto & t : taken) revoke(c2.config().for_service(t.service), t.grant.id, c2.serviceUrl);
    }
    // 15. The account token cache belonged to the old pairing.
    forget_account_token();
    return {};
}

platform::Status bridge_set_at_start(const BridgeConfig & config) {
    if (!config.accountToken.empty()) return apply_bridge(config, true);
    return foreign_to_launch(config);
}

platform::Status agent_bridge_set(const BridgeConfig & config, bool start) {
    if (start && config.accountToken.empty()) return foreign_to_launch(config);
    return apply_bridge(config, start);
}

platform::Status record_revoke(DoorState & d) {
    d.revoked = true;
    if (launch::current().accountUrl) {
        auto & lp = launch_pairing();
        std::lock_guard lock(lp.m);
        if (!lp.token.empty()) lp.revoked = true;
        return {};
    }
    Stored held = read_stored();
    BridgeState & s = held.state;
    s.accessRevoked = true;
    // A token the keychain cannot give now is still the pairing held: its
    // mark goes to agent.json alone, the keychain's item left as it is.
    if (held.token_unread) return write_agent_file(s);
    if (s.accountToken.empty()) return {};
    return write_bridge_state(s);
}

bool access_was_revoked(const BridgeConfig & config) {
    {
        Door d = door();
        if (d->revoked) return true;
    }
    const BridgeState p = bridge_state();
    return p.accessRevoked && same_account(p, config);
}

std::string service_url(const BridgeConfig & config) {
    std::string out;
    if (!config.serviceUrl.empty()) {
        out = config.serviceUrl;
    } else {
        const std::string web = deployment::web_address(config.authUrl).value_or(deployment::built_in_account());
        const auto c = deployment::cached(web);
        out = c.kind == deployment::Cached::Kind::Record ? c.record.service : deployment::fallback(web).service;
    }
    return without_trailing_slashes(std::move(out));
}

std::string service_base() {
    const BridgeState p = bridge_state();
    deployment::of(p.authUrl);
    return service_url(p.config());
}

platform::Result<std::string> service_or_configured(std::string_view service) {
    const std::string s = without_trailing_slashes(trimmed(service));
    if (s.empty()) return service_base();
    if (auto c = trust::check(s); !c) return platform::fail(c.error());
    return s;
}

void note_meeting_service(std::string_view service) {
    std::string s = without_trailing_slashes(trimmed(service));
    if (s.empty()) return;
    auto & k = known_services();
    std::lock_guard lock(k.m);
    if (std::find(k.list.begin(), k.list.end(), s) == k.list.end()) k.list.push_back(std::move(s));
}

std::vector<std::string> tavelle_services() {
    std::vector<std::string> out{service_base()};
    auto & k = known_services();
    std::lock_guard lock(k.m);
    for (const auto & s : k.list)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

void on_pairing_end(PairingEnd step, std::function<void()> work) {
    auto & p = pairing_ends();
    std::lock_guard lock(p.m);
    p.work.emplace(static_cast<int>(step), std::move(work));
}

}  // namespace mcp
