// Checks that a model's hyper-parameters and tensor shapes fit together, so
// that a damaged or inconsistent file is refused at load with a message
// instead of failing inside a graph.
#pragma once

#include "model/context.h"

// Encoder frames after the three stride-2 subsampling steps: ⌈⌈⌈n/2⌉/2⌉/2⌉.
inline int cohere_v2_subsampled(int n) {
    for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
    return n;
}

bool cohere_v2_check_hparams(const cohere_v2_model & m);
bool cohere_v2_check_shapes(const cohere_v2_model & m);
