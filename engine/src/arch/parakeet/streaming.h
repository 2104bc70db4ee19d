// Streaming transcription of the parakeet family: the five stream
// operations of the operation table, the geometry of cache-aware and
// buffered streams, the chunk steps that run the encoder, and the transducer
// decoder that carries its state from chunk to chunk.
//
// chunked_limited models stream cache-aware: every chunk of new mel frames is
// encoded once against per-layer caches of what came before.
// chunked_limited_with_rc models stream buffered: every chunk is re-encoded
// inside a window of left context, the chunk and look-ahead, and only the
// chunk's own frames are decoded. Regular models do not stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/streaming_state.h"

namespace transcribe::parakeet {

// ---- stream operations (slots of the operation table)

transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update);
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
// Discards the buffered audio only; always 0.
transcribe_status stream_reset(transcribe_session * session);

// ---- geometry

// Encoder frame in whole milliseconds: max(1, subsampling x hop x 1000 / rate).
int32_t stream_frame_ms(const ParakeetHParams & hp);

// Left and right context in encoder frames of a cache-aware stream (the
// model's, or the menu entry a PKST extension picks): OK, INVALID_ARGUMENT or BAD_STRUCT_SIZE.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                                  int32_t & left, int32_t & right);

// Left, chunk and right in encoder frames of a buffered stream (the largest
// menu values, or what a PKBS extension asks for): OK, INVALID_ARGUMENT or BAD_STRUCT_SIZE.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                               int32_t & left, int32_t & chunk, int32_t & right);

// ---- cache-aware chunk step (also the engine of multi-speaker passes)

// Creates the session's cache tensors once: OK, INVALID_ARGUMENT for degenerate sizes, OUT_OF_MEMORY.
transcribe_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m);

// Zero LSTM state, no last token, frame offset 0.
void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m);

// Encodes one chunk of `width` mel columns (n_mels rows, row-major: row r
// holds `width` values) whose last `new_frames` are new, against the
// session's caches, and decodes its frames. spk/bg (both or neither) are
// per-encoder-frame speaker and background activities of `activity_len`
// values for a speaker-kernel pass.
transcribe_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int32_t width,
                                       int32_t drop, int32_t new_frames, const float * spk, const float * bg,
                                       int32_t activity_len);

// Fills a chunk's language prompt input (`T` frames) from the stream's
// language: OK, UNSUPPORTED_LANGUAGE for an unknown language, GGUF_LOAD_ERROR for a prompt id past the input's width.
transcribe_status set_stream_prompt(ParakeetSession & s, const ParakeetHParams & hp, ggml_tensor * prompt_in,
                                    int32_t T);

// The buffered chunk step: consumes `consume` samples (a final chunk takes
// everything left) with `extra` samples of silence padded on the right.
transcribe_status emit_buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t consume, bool final_chunk,
                                      int64_t extra);

// Greedy RNN-T decoding of t_enc frames (rows of d_enc values) that carries
// the LSTM state and last token across calls. Tokens get frame t +
// frame_offset. On failure the state is unchanged; tokens appended before
// the failure stay.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int32_t t_enc,
                                               int32_t d_enc, LstmState & lstm, int32_t & last_token,
                                               int64_t frame_offset, const StepCompute & on,
                                               std::vector<TdtToken> & tokens);

// Rebuilds the session's tokens and texts from the stream's raw tokens.
void rebuild_streaming_result_text(ParakeetSession & s, const ParakeetModel & m);

// ---- graphs and masks

// The cache-aware encoder over one chunk of `width` mel frames; drops the
// first `drop` subsampled frames. A failed build has logged why and leaves
// output or graph null.
StreamingEncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w,
                                                    const ParakeetHParams & hp, int32_t width, int32_t drop,
                                                    StreamingEncoderCacheIO & io, blocks::KvCast kv_cast,
                                                    const EncoderChoices & choices, bool spk_mask);

// Chunk mask of one cache-aware chunk: [T_cache + T keys] x [T queries].
void compute_streaming_chunk_mask(float * buf, int32_t t_cache, int32_t t, int32_t valid_frames, int32_t left,
                                  int32_t right);

// T x T mask of a buffered window: row i < valid sits in the chunk starting
// at s = chunk x floor(i / chunk) and sees keys s - left .. s + chunk - 1 +
// right below valid; rows from valid on see the first key only (their
// results are never read; a row that saw nothing would not be a number).
void compute_chunked_limited_with_rc_mask(float * buf, int32_t T, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid);

}  // namespace transcribe::parakeet
