/*
 * Carries out the load steps that need no knowledge of a family's own types: it compares the
 * tokenizer with the decoder's vocabulary, records the decoder's sizing figures, fetches stored
 * mel tables and brings the tensor data into place. The steps share no state of their own and
 * write only into objects the caller passes. Each relies on values read earlier, such as the
 * vocabulary size or the mel configuration.
 */
#include "audio_lm/model.h"

#include "loader/model_load.h"

namespace transcribe::audio_lm {

transcribe_status check_tokenizer_vocab(const Tokenizer & tok, int32_t vocab_size, const char * tag,
                                        int32_t & n_tokens, int32_t & bos, int32_t & eos) {
    // All three outputs are written before the comparison, so they are set even when the sizes
    // differ and the load is refused.
    n_tokens = static_cast<int32_t>(tok.tokens.size());
    bos = tok.bos_id;
    eos = tok.eos_id;
    if (n_tokens != vocab_size) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", tag, n_tokens, vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_tokenizer(const Tokenizer & tok, int32_t vocab_size, const char * tag, int32_t & n_tokens,
                                  int32_t & bos, int32_t & eos) {
    if (const transcribe_status st = check_tokenizer_vocab(tok, vocab_size, tag, n_tokens, bos, eos)) return st;
    if (eos < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: GGUF tokenizer has no eos_token_id", tag);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

void set_decoder_context(transcribe_model & m, const DecoderShape & shape, int32_t prompt_reserve,
                         int32_t output_reserve, double ms_per_token) {
    DecoderContext & c = m.decoder_context;
    c.present = true;
    c.max_positions = shape.max_positions;
    c.prompt_reserve = prompt_reserve;
    c.output_reserve = output_reserve;
    c.audio_ms_per_token = ms_per_token;
    // The factor 2 counts one key and one value vector per layer: 8 heads x 128 x 28 layers gives
    // 57344. This counts values, not bytes, and the 2LL makes the whole product 64-bit.
    c.kv_values_per_token = 2LL * shape.n_kv_heads * shape.head_dim * shape.n_layers;
}

transcribe_status read_mel_tables(const Loader & loader, const char * tag, MelConfig & mc) {
    struct Table {
        const char * name;
        size_t count;
        std::vector<float> * out;
    } tables[] = {
        {"frontend.mel_filterbank", static_cast<size_t>(mc.num_mels) * static_cast<size_t>(mc.n_fft / 2 + 1),
         &mc.mel_filterbank},
        {"frontend.window", static_cast<size_t>(mc.win_length), &mc.window_weights},
    };
    for (const Table & t : tables) {
        // Reading into a temporary keeps a table already in the configuration intact when the read
        // does not succeed.
        std::vector<float> v;
        const transcribe_status st =
            load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), t.name, t.count, tag, v);
        if (st == TRANSCRIBE_STATUS_OK) {
            *t.out = std::move(v);
        } else if (st != TRANSCRIBE_STATUS_INVALID_ARGUMENT) {  // absent tables are left out
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status place_weights(Loader & loader, const transcribe_model_load_params * params, const char * tag,
                                ggml_context * meta, BackendPlan & plan, load_common::WeightStorage & storage,
                                transcribe_model & m) {
    // The back ends come first because load_weights takes the plan that this call fills in; on
    // failure `storage` has not been touched.
    transcribe_status st = model_load::init_backends(params, tag, plan, m);
    if (st) return st;
    return load_common::load_weights(loader.path.c_str(), loader.gguf, meta, plan, params, tag, storage);
}

}  // namespace transcribe::audio_lm
