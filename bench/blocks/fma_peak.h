// Peak single-precision rate of a plain FMA loop on this machine.
#pragma once

// GFLOP/s of `threads` threads each running independent FMA chains
// (2 FLOP per lane per FMA) for about `seconds`.
double fma_peak_gflops(int threads, double seconds);
