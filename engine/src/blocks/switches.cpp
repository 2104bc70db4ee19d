/*
 * Translates the engine's switch table into the enums and numbers the block builders take as
 * parameters. Each reader looks at the table when called and keeps nothing, so the caller has to
 * hold on to the result.
 */
#include "blocks/switches.h"

#include <cerrno>
#include <cstdlib>

#include "core/log.h"
#include "core/switches.h"

namespace transcribe::blocks {

namespace {

conformer::ConvSwitch switch_pair(const switches::Flag & force, const switches::Flag & forbid) {
    if (force.on()) return conformer::ConvSwitch::Force;
    if (forbid.on()) return conformer::ConvSwitch::Forbid;
    return conformer::ConvSwitch::Default;
}

}  // namespace

conformer::ConvSwitches read_conv_switches() {
    conformer::ConvSwitches s;
    s.pointwise_matmul = switch_pair(switches::conv_direct_pw, switches::conv_no_direct_pw);
    s.depthwise_direct = switch_pair(switches::conv_direct_dw, switches::conv_no_direct_dw);
    s.cpu_kernels = !switches::no_cpu_kernels.on();
    return s;
}

causal_lm::GateUpPlacement read_gate_up_placement() {
    return switches::no_gate_up_alias.on() ? causal_lm::GateUpPlacement::Copy
                                           : causal_lm::GateUpPlacement::AliasWhereAdjacent;
}

int32_t read_prefill_chunk() {
    constexpr int32_t kDefault = 2048, kMax = 32768;
    const char * s = switches::prefill_chunk.value();
    if (!s || !*s) return kDefault;
    // strtol reports overflow only through errno and does not reset it on success, so an old error
    // has to be cleared first. The end check refuses trailing text: "512" is taken, "512k" and "0"
    // warn and give 2048.
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno == 0 && end != s && *end == '\0' && v >= 1 && v <= kMax) return (int32_t) v;
    log_msg(TRANSCRIBE_LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", s, kMax, kDefault);
    return kDefault;
}

}  // namespace transcribe::blocks
