// A small architecture that exists only in the engine's tests: a frame
// classifier (one linear layer over frames of "engine_test.frame" samples,
// the best vocabulary piece per frame, repeats and piece 0 collapsed). It
// goes through the same loader, back-end choice, weight placement, scheduler
// and result paths as a real family. The model-file writer's profile
// "engine_test" writes its files.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace engine_test {

// The operation table, named "engine_test"; register() adds it to the registry.
extern const transcribe::ArchOps arch;
void register_arch();

// Audio whose frames yield the given pieces (frame samples each; the piece
// index k is a 1.0 at sample k of its frame).
std::vector<float> audio_for(const std::vector<int> & pieces, int frame);

// Counters the tests read.
struct Counters {
    int runs = 0;
    int scratch_released = 0;
};
Counters & counters();

}  // namespace engine_test
