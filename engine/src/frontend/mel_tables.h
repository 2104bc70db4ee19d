// Tables of the log-mel front end: analysis windows, the Slaney mel
// filterbank and the non-zero range of every filterbank row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// Slaney mel scale (linear below 1 kHz, logarithmic above).
double slaney_hz_to_mel(double hz);
double slaney_mel_to_hz(double mel);

// num_mels rows of n_fft/2 + 1 weights, row-major, Slaney area-normalised.
std::vector<float> slaney_filterbank(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float f_min, float f_max);

// n_fft values, the window of `win_length` values centred (offset
// (n_fft - win_length) / 2), zero elsewhere. Kinds: "hann_periodic",
// "hamming_periodic"; anything else is a symmetric Hann window (a symmetric
// window of length 1 is the single value 1).
std::vector<double> analysis_window(const std::string & kind, int32_t n_fft, int32_t win_length);

struct BandRange {
    int32_t first = 0;  // first non-zero weight, aligned down to a multiple of 4
    int32_t end = 0;    // last non-zero weight + 1; 0/0 for an all-zero row
};

std::vector<BandRange> band_ranges(const std::vector<float> & filterbank, int32_t rows, int32_t cols);

}  // namespace transcribe
