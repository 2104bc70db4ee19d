#include "blocks/switches.h"

#include <cerrno>
#include <cstdlib>

#include "core/env.h"
#include "core/log.h"

namespace transcribe::blocks {

namespace {

conformer::ConvSwitch switch_pair(const char * force, const char * forbid) {
    if (env::flag(force)) return conformer::ConvSwitch::Force;
    if (env::flag(forbid)) return conformer::ConvSwitch::Forbid;
    return conformer::ConvSwitch::Default;
}

}  // namespace

conformer::ConvSwitches read_conv_switches() {
    conformer::ConvSwitches s;
    s.pointwise_matmul = switch_pair("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW");
    s.depthwise_direct = switch_pair("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW");
    s.cpu_kernels = !env::flag("TRANSCRIBE_NO_CPU_KERNELS");
    return s;
}

causal_lm::GateUpPlacement read_gate_up_placement() {
    return env::flag("TRANSCRIBE_NO_GATE_UP_ALIAS") ? causal_lm::GateUpPlacement::Copy
                                                     : causal_lm::GateUpPlacement::AliasWhereAdjacent;
}

int32_t read_prefill_chunk() {
    constexpr int32_t kDefault = 2048, kMax = 32768;
    const char * s = env::str("TRANSCRIBE_PREFILL_CHUNK");
    if (!s || !*s) return kDefault;
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno == 0 && end != s && *end == '\0' && v >= 1 && v <= kMax) return (int32_t) v;
    log_msg(TRANSCRIBE_LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", s, kMax, kDefault);
    return kDefault;
}

}  // namespace transcribe::blocks
