// The engine's switches (core/switches.h) that change how the blocks build or
// place things, turned into the blocks' own values when a model loads or a
// session is made.
// The blocks themselves never read the environment: they take these values
// through their parameters.
#pragma once

#include <cstdint>

#include "blocks/causal_lm.h"
#include "blocks/conv.h"

namespace transcribe::blocks {

// TRANSCRIBE_CONV_DIRECT_PW / TRANSCRIBE_CONV_NO_DIRECT_PW and
// TRANSCRIBE_CONV_DIRECT_DW / TRANSCRIBE_CONV_NO_DIRECT_DW: each pair forces
// or forbids one direct form; force wins when both are set.
// TRANSCRIBE_NO_CPU_KERNELS set: the plain graph instead of the CPU's own nodes.
conformer::ConvSwitches read_conv_switches();

// TRANSCRIBE_NO_GATE_UP_ALIAS set: copy the packed gate and up matrices
// instead of placing them over the loaded weights.
causal_lm::GateUpPlacement read_gate_up_placement();

// TRANSCRIBE_PREFILL_CHUNK when it is 1..32768, else 2048 (a value out of
// range is warned about).
int32_t read_prefill_chunk();

}  // namespace transcribe::blocks
