#include "services/commands.h"

#include <mutex>

#include "services/config.h"
#include "services/endpoint.h"
#include "services/identity.h"

namespace services {

using commands::Json;
using commands::Outcome;
using commands::Request;

namespace {

Outcome status(const platform::Status & s) { return s ? Outcome::success() : Outcome::failure(s.error()); }

}  // namespace

void install_commands(commands::Routes & r) {
    r.add("services_config_get", [](Request &) { return Outcome::success(to_json(load())); });
    r.add("services_config_set", [](Request & rq) {
        const ServicesConfig c = rq.record("cfg", [](const Json & v) { return from_json(v); });
        return status(services_config_set(c));
    });
    // The agent identity: the page gets the public key and signatures, never the seed.
    // With {peek: true}: what the keyring tells without asking anybody,
    // {state: "none" | "locked" | "ready", identity (when ready),
    // declined: whether the person closed a keyring question in this run}.
    r.add("agent_identity", [](Request & rq) {
        if (rq.opt_bool("peek").value_or(false)) {
            auto seen = agent_identity_peek();
            if (!seen) return Outcome::failure(seen.error());
            Json j = Json::object();
            j["state"] = seen->state == IdentityPeek::State::Ready ? "ready" : seen->state == IdentityPeek::State::Locked ? "locked" : "none";
            if (seen->state == IdentityPeek::State::Ready) j["identity"] = seen->identity;
            j["declined"] = platform::keychain::declined();
            return Outcome::success(std::move(j));
        }
        auto identity = agent_identity();
        return identity ? Outcome::success(Json(*identity)) : Outcome::failure(identity.error());
    });
    r.add("agent_sign", [](Request & rq) {
        const auto bytes = from_base64url(rq.string("bytes"));
        if (!bytes) return Outcome::failure("The bytes to sign must be base64url.");
        auto signed_ = agent_sign(*bytes);
        if (!signed_) return Outcome::failure(signed_.error());
        Json j = Json::object();
        j["identity"] = signed_->identity;
        j["signature"] = signed_->signature;
        return Outcome::success(std::move(j));
    });
    r.add("agent_seed_forget", [](Request &) { return status(agent_seed_forget()); });
}

}  // namespace services
