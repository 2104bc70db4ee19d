// A run of the meeting-service link against tests/fakes/service (see
// services/tests/service_link.h), with shortcuts to pair and to read the
// pairing in force.
#pragma once

#include <string>

#include "../../services/tests/service_link.h"
#include "mcp/bridge.h"

namespace ossler_test {

class Link : public ServiceLink {
protected:
    // Pairs through the interface's command path (not at start).
    void pair(const std::string & token) {
        auto s = mcp::agent_bridge_set({fake_.base(), token, ""}, false);
        ASSERT_TRUE(s) << s.error();
    }
    mcp::BridgeConfig paired() const { return mcp::bridge_state().config(); }
};

}  // namespace ossler_test
