// The model's FFT callback for the mel front end: the unnormalised forward
// DFT X[k] = Σ x[j]·e^(−2πi·jk/n) of n real samples, all n complex bins
// interleaved (2n floats). Power-of-two lengths run an in-place iterative
// radix-2 transform; other lengths a recursive one. Per-thread scratch
// arrays make it safe to call from several threads at once.
#pragma once

void cohere_v2_fft(const float * frame, int n, float * out);

// The recursive transform for lengths that are not powers of two. `values`
// holds the n inputs followed by scratch (4n floats suffice); sub-results go
// behind the first 2n floats of `out` (8n floats suffice).
void fft_radix2(float * values, int n, float * out);
