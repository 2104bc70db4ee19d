// The range checks the families make of their sizes once every key is read:
// a stack's (encoder, decoder, predictor) sizes at least 1 and its width
// split evenly over its heads, a front end's frame geometry at least 1, and
// a mel front end's window and band. Each logs its one line at error level
// and answers TRANSCRIBE_STATUS_GGUF_LOAD_ERROR; the first failing check
// decides.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "arch/kit/mel_geometry.h"
#include "arch/kit/try.h"
#include "loader/tagged_keys.h"
#include "transcribe.h"

namespace transcribe::kit {

// "<tag>: <stack> hparams must be positive" unless every size is at least 1.
inline transcribe_status check_positive_sizes(const char * tag, const char * stack,
                                              std::initializer_list<int32_t> sizes) {
    for (const int32_t size : sizes) {
        if (size < 1) return tagged_keys::fail("%s: %s hparams must be positive", tag, stack);
    }
    return TRANSCRIBE_STATUS_OK;
}

// check_positive_sizes over `sizes` and `heads`, then
// "<tag>: <width_label> (W) not divisible by n_heads (H)" unless the heads
// split the width evenly (`width_label` as the family words it: "encoder
// d_model", "dec d_model", "decoder hidden").
inline transcribe_status check_stack_sizes(const char * tag, const char * stack, std::initializer_list<int32_t> sizes,
                                           const char * width_label, int32_t width, int32_t heads) {
    TRANSCRIBE_TRY(check_positive_sizes(tag, stack, sizes));
    if (heads < 1) return tagged_keys::fail("%s: %s hparams must be positive", tag, stack);
    if (width % heads != 0) {
        return tagged_keys::fail("%s: %s (%d) not divisible by n_heads (%d)", tag, width_label, width, heads);
    }
    return TRANSCRIBE_STATUS_OK;
}

// "<tag>: frontend dimensions must be positive" unless num_mels,
// sample_rate, n_fft, win_length, hop_length and the family's `more` are
// each at least 1.
template <typename HParams>
transcribe_status check_frame_sizes(const char * tag, const HParams & hp, std::initializer_list<int32_t> more = {}) {
    bool ok = hp.num_mels >= 1 && hp.sample_rate >= 1 && hp.n_fft >= 1 && hp.win_length >= 1 && hp.hop_length >= 1;
    for (const int32_t size : more) ok = ok && size >= 1;
    if (ok) return TRANSCRIBE_STATUS_OK;
    return tagged_keys::fail("%s: frontend dimensions must be positive", tag);
}

// check_frame_sizes, then the window inside one FFT
// ("<tag>: frontend win_length (W) > n_fft (N)"), the hop inside the window
// (check_hop_within_window) and a band from f_min >= 0 up to a higher f_max
// ("<tag>: frontend mel band invalid: f_min=… f_max=…").
template <typename HParams>
transcribe_status check_mel_frame(const char * tag, const HParams & hp) {
    TRANSCRIBE_TRY(check_frame_sizes(tag, hp));
    if (hp.win_length > hp.n_fft) {
        return tagged_keys::fail("%s: frontend win_length (%d) > n_fft (%d)", tag, hp.win_length, hp.n_fft);
    }
    TRANSCRIBE_TRY(check_hop_within_window(tag, hp.hop_length, hp.win_length));
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return tagged_keys::fail("%s: frontend mel band invalid: f_min=%f f_max=%f", tag, static_cast<double>(hp.f_min),
                                 static_cast<double>(hp.f_max));
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
