// The engine's TRANSCRIBE_* switches: every one the engine reads from the
// environment, in one table. Each row gives the variable's name, when it is
// read and why it exists; the engine reads a switch only through its row.
//
// Users, the benchmarks (bench/*.sh) and the tests set these names: a row's
// name, default and meaning stay as they are. A switch that is unset reads
// as its default; a flag counts as on when it is set, not empty and does not
// begin with '0' (so "0" and "" leave it off).
//
// When a switch is read decides when a change takes effect: a switch read at
// every load changes what the next load does, one read once per process is
// fixed at its first use.
#pragma once

namespace transcribe::switches {

enum class Read {
    once,          // at its first use in the process; later changes do nothing
    each_load,     // at every model load
    each_session,  // when a session is made
    each_run,      // at every run (or stream pass) that can use it
};

// On or off.
struct Flag {
    const char * name;
    Read when;
    bool on() const;
};

// A text; the place that reads it says how it is parsed.
struct Text {
    const char * name;
    Read when;
    const char * value() const;  // null when unset or empty
    bool on() const;             // the same rule as Flag::on
};

// Counts as on when the variable exists at all, with any value, "" and "0"
// too (kept so for the switches that always read it so).
struct Presence {
    const char * name;
    Read when;
    bool set() const;
};

// ---- back ends and loading

// Which ggml back-end registries may be used ("cpu", "metal", "vulkan",
// "cuda", "rocm", "all", comma-separated; unset: all). Registries are chosen
// once, like a registration would; unknown names are logged and ignored.
inline constexpr Text backends{.name = "TRANSCRIBE_BACKENDS", .when = Read::once};
// Copy the weights into the engine's memory instead of mapping the model
// file, as the load parameter no_mmap does, without changing the caller.
inline constexpr Flag no_mmap{.name = "TRANSCRIBE_NO_MMAP", .when = Read::each_load};

// ---- the fast products, chosen when a model loads (products/paths.h)

// Q8_0 weights stay in the file's blocks for ggml's own product: the plain
// path that the packed int8 product is checked and measured against.
inline constexpr Flag no_int8{.name = "TRANSCRIBE_NO_INT8", .when = Read::each_load};
// F16 weights stay as they are for ggml's own F16 product.
inline constexpr Flag no_bf16{.name = "TRANSCRIBE_NO_BF16", .when = Read::each_load};
// The f32 packed product even where the processor multiplies bfloat16.
inline constexpr Flag f16_as_f32{.name = "TRANSCRIBE_F16_AS_F32", .when = Read::each_load};
// Decoder Q8_0 weights through ggml's product instead of the in-place rows.
inline constexpr Flag no_q8_rows{.name = "TRANSCRIBE_NO_Q8_ROWS", .when = Read::each_load};
// A decoder graph built for every step instead of one step graph per
// utterance (the "before" of the step benchmarks).
inline constexpr Flag rebuilt_steps{.name = "TRANSCRIBE_REBUILT_STEPS", .when = Read::each_load};

// ---- how the blocks build their graphs (blocks/switches.h)

// Each pair forces or forbids one direct convolution form (the pointwise
// convolution as a matrix product, the depthwise one as ggml's direct node);
// force wins when both are set; neither: the block's own choice.
inline constexpr Flag conv_direct_pw{.name = "TRANSCRIBE_CONV_DIRECT_PW", .when = Read::each_load};
inline constexpr Flag conv_no_direct_pw{.name = "TRANSCRIBE_CONV_NO_DIRECT_PW", .when = Read::each_load};
inline constexpr Flag conv_direct_dw{.name = "TRANSCRIBE_CONV_DIRECT_DW", .when = Read::each_load};
inline constexpr Flag conv_no_direct_dw{.name = "TRANSCRIBE_CONV_NO_DIRECT_DW", .when = Read::each_load};
// The plain ggml graph instead of the CPU's own nodes in the conformer blocks.
inline constexpr Flag no_cpu_kernels{.name = "TRANSCRIBE_NO_CPU_KERNELS", .when = Read::each_load};
// Copy the packed gate and up matrices instead of placing them over the
// loaded weights.
inline constexpr Flag no_gate_up_alias{.name = "TRANSCRIBE_NO_GATE_UP_ALIAS", .when = Read::each_load};
// Prompt positions per prefill graph of the language-model decoders, 1..32768
// (default 2048; a value out of range is warned about and not taken).
inline constexpr Text prefill_chunk{.name = "TRANSCRIBE_PREFILL_CHUNK", .when = Read::each_session};
// Flash attention off (NO_FLASH), then on (FORCE_FLASH, so it wins when both
// are set), whatever the family would choose. Read when a session is made;
// parakeet and medasr choose at load.
inline constexpr Flag no_flash{.name = "TRANSCRIBE_NO_FLASH", .when = Read::each_session};
inline constexpr Flag force_flash{.name = "TRANSCRIBE_FORCE_FLASH", .when = Read::each_session};

// ---- decoding

// No repetition guard: decoders run to their budget even when the output
// loops (for benchmarks that must decode a fixed number of tokens).
inline constexpr Flag no_repetition_guard{.name = "TRANSCRIBE_NO_REPETITION_GUARD", .when = Read::once};
// A fixed thread count for the encoder-decoder steps (1 .. the session's
// count), instead of timing one thread against the session's, to measure
// the steps on it.
inline constexpr Text step_threads{.name = "TRANSCRIBE_STEP_THREADS", .when = Read::each_run};
// moonshine_streaming: the encoder's attention window in frames, 1..1048576
// (default 1024; another value is not taken).
inline constexpr Text moonshine_streaming_enc_window{.name = "TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW",
                                                     .when = Read::each_run};

// ---- diarization and multi-talker runs

// The streaming diarizer's values: a named preset, then single values (a
// decimal number; ignored when no digit parses), over the model's and the
// caller's.
inline constexpr Text sortformer_stream_preset{.name = "TRANSCRIBE_SORTFORMER_STREAM_PRESET", .when = Read::each_run};
inline constexpr Text sortformer_stream_chunk_len{.name = "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN",
                                                  .when = Read::each_run};
inline constexpr Text sortformer_stream_fifo_len{.name = "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN",
                                                 .when = Read::each_run};
inline constexpr Text sortformer_stream_spkcache_len{.name = "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN",
                                                     .when = Read::each_run};
inline constexpr Text sortformer_stream_update_period{.name = "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD",
                                                      .when = Read::each_run};
inline constexpr Text sortformer_stream_rc{.name = "TRANSCRIBE_SORTFORMER_STREAM_RC", .when = Read::each_run};
inline constexpr Text sortformer_stream_lc{.name = "TRANSCRIBE_SORTFORMER_STREAM_LC", .when = Read::each_run};
// parakeet multi-talker: "masked" runs each speaker's pass over every frame
// under the speaker masks, instead of over the frames kept for that speaker.
inline constexpr Text multitalker_mode{.name = "TRANSCRIBE_MULTITALKER_MODE", .when = Read::each_run};
// parakeet multi-talker: the whole recording diarized first instead of the
// streaming diarizer, to compare the two.
inline constexpr Presence multitalker_offline{.name = "TRANSCRIBE_MULTITALKER_OFFLINE", .when = Read::each_run};
// parakeet multi-talker streaming: each chunk's background mask taken anew
// from the diarizer's raw activity (another speaker above 0.5), as the
// model's reference code takes it, to compare outputs with that code.
inline constexpr Presence multitalker_ref_bg_compat{.name = "TRANSCRIBE_MULTITALKER_REF_BG_COMPAT",
                                                    .when = Read::once};

// ---- looking inside

// A folder for tensor dumps (debug/transcribe_debug.h); unset: no dumps.
inline constexpr Text dump_dir{.name = "TRANSCRIBE_DUMP_DIR", .when = Read::once};
// With dumps on: the sortformer speaker cache's compression steps too.
inline constexpr Text sortformer_compress_dump{.name = "TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", .when = Read::each_run};
// With dumps on: sortformer's whole-recording pass before the streaming one.
inline constexpr Text sortformer_offline_dump{.name = "TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", .when = Read::each_run};
// Where a run's time went, logged at debug level; whisper also takes "cpu"
// or "all" in the value for its prompt's host work.
inline constexpr Text perf_debug{.name = "TRANSCRIBE_PERF_DEBUG", .when = Read::each_run};
// voxtral_realtime: the stage times and retained memory of a stream, logged
// at debug level when it is finalized.
inline constexpr Flag voxtral_realtime_stream_timing{.name = "TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING",
                                                     .when = Read::each_run};

}  // namespace transcribe::switches
