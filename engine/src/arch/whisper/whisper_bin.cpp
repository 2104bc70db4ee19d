// A whisper model from a legacy .bin file: the header becomes the family's
// hyper-parameters, the vocabulary a decode-only tokenizer with the special
// pieces, the tensors are renamed onto the catalogue and streamed from the
// file, and the file's filterbank with a computed window feeds the front end.
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <unordered_map>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_tables.h"
#include "core/stage_clock.h"
#include "core/log.h"
#include "loader/bin_loader.h"

namespace transcribe::whisper {

namespace {

constexpr const char * k_tag = "whisper-bin";

// One tensor that exists once per model. resolve_tensors looks up the legacy name in the file and
// gives the new tensor the catalogue name.
struct StaticRename {
    const char * legacy;
    const char * catalogue;
    // True for the two convolution biases, which become one-dimensional whatever shape the file
    // records for them; the other tensors keep the file's shape.
    bool flatten;
};

// A pair of printf patterns for a tensor that repeats in each layer. Both take exactly one %d,
// filled with the same zero-based layer number, so a new row must keep that form.
struct LayeredRename {
    const char * legacy;
    const char * catalogue;
};

const StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Fifteen tensors per encoder layer. The attention key has a weight but no bias, unlike query,
// value and out. The row count is also the factor 15 in the context size computed by
// load_from_bin, so the two must change together.
const LayeredRename k_encoder_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// Twenty-four tensors per decoder layer: the encoder's set plus a cross-attention block with its
// own norm. This count is the factor 24 in load_from_bin's context size.
const LayeredRename k_decoder_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

using stage_clock::now_us;

// Infers the model name from its shape, chiefly the number of encoder layers. An unlisted depth is
// not an error and yields plain "whisper".
std::string variant_of(const bin_loader::WhisperBinModel & bin) {
    const auto & h = bin.hparams;
    std::string v;
    switch (h.n_audio_layer) {
        case 4: v = "whisper-tiny"; break;
        case 6: v = "whisper-base"; break;
        case 12: v = "whisper-small"; break;
        case 24: v = "whisper-medium"; break;
        case 32:
            // Encoder depth alone cannot separate the 32-layer models. Four decoder layers decide
            // first, whatever the mel count; after that 128 mel bands mean v3, and anything else
            // is the generic large name.
            v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
            break;
        default: v = "whisper"; break;
    }
    // The suffix is added to any base name, so an English-only file with 4 encoder layers becomes
    // "whisper-tiny.en".
    if (!bin.multilingual) v += ".en";
    return v;
}

// Starts from a default-constructed WhisperHParams, so nothing from an earlier use of hp survives.
// Sizes come from the file header, token ids from sp, and the rest are constants of the
// architecture and its front end.
void fill_hparams(const bin_loader::WhisperBinModel & bin, const SpecialIds & sp, WhisperHParams & hp) {
    const auto & h = bin.hparams;
    hp = WhisperHParams{};
    hp.encoder.n_layers = h.n_audio_layer;
    hp.encoder.d_model = h.n_audio_state;
    hp.encoder.n_heads = h.n_audio_head;
    // The header fields used here give no feed-forward width, so it is derived as four times the
    // model width: a state of 384 gives 1536. The decoder does the same with its own state size.
    hp.encoder.ffn_dim = 4 * h.n_audio_state;
    hp.encoder.num_mel_bins = h.n_mels;
    hp.encoder.max_source_positions = h.n_audio_ctx;
    hp.encoder.activation = "gelu";
    hp.decoder.n_layers = h.n_text_layer;
    hp.decoder.d_model = h.n_text_state;
    hp.decoder.n_heads = h.n_text_head;
    hp.decoder.ffn_dim = 4 * h.n_text_state;
    hp.decoder.max_target_positions = h.n_text_ctx;
    hp.decoder.vocab_size = h.n_vocab;
    hp.decoder.activation = "gelu";
    hp.decoder.tie_word_embeddings = true;
    hp.decoder.scale_embedding = false;
    hp.decoder_start_token_id = sp.sot;
    hp.sot_token_id = sp.sot;
    hp.no_timestamps_token_id = sp.no_timestamps;
    hp.translate_token_id = sp.translate;
    hp.transcribe_token_id = sp.transcribe;
    hp.prev_sot_token_id = sp.prev;
    // The assignment replaces the whole list with the table for this vocabulary, so the ids from
    // suppress_tail must be appended after it.
    hp.suppress_tokens =
        bin.multilingual ? k_whisper_multilingual_non_speech_tokens : k_whisper_english_non_speech_tokens;
    for (int32_t id : sp.suppress_tail()) hp.suppress_tokens.push_back(id);
    hp.begin_suppress_tokens = {220, sp.eot};
    auto & f = hp.frontend;
    f.type = "mel";
    f.num_mels = h.n_mels;
    // These values depend on one another. 30 seconds at 16000 Hz is 480000 samples, and a hop of
    // 160 turns them into 3000 frames. The 400-point transform has 201 frequency bins, the row
    // length of the filterbank tensor in resolve_tensors, and f_max is half the sample rate.
    f.sample_rate = 16000;
    f.n_fft = 400;
    f.win_length = 400;
    f.hop_length = 160;
    f.window = "hann_periodic";
    f.normalize = "whisper_logmel";
    f.dither = 0.0f;
    f.pre_emphasis = 0.0f;
    f.f_min = 0.0f;
    f.f_max = 8000.0f;
    f.pad_mode = "reflect";
    f.center = true;
    f.mel_norm = "slaney";
    f.chunk_length = 30;
    f.n_samples = 480000;
    f.nb_max_frames = 3000;
    hp.capability.lang_detect = bin.multilingual;
    hp.capability.translate = bin.multilingual;
    hp.capability.timestamps = true;
}

// Loads the raw vocabulary bytes first, then registers the text of the special pieces at the ids
// held in sp. A failure to load the vocabulary is returned before any piece is added.
transcribe_status fill_tokenizer(const bin_loader::WhisperBinModel & bin, const SpecialIds & sp, Tokenizer & tok) {
    Tokenizer::DecodeOnlySpecials specials;
    specials.bos_id = sp.eot;
    specials.eos_id = sp.eot;
    const transcribe_status st = tok.load_decode_only_raw_bytes(bin.vocab, specials);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    tok.add_special_piece("<|endoftext|>", sp.eot);
    tok.add_special_piece("<|startoftranscript|>", sp.sot);
    tok.add_special_piece("<|startofprev|>", sp.prev);
    tok.add_special_piece("<|nospeech|>", sp.nospeech);
    tok.add_special_piece("<|notimestamps|>", sp.no_timestamps);
    // English-only models get no translate, transcribe or language pieces.
    if (bin.multilingual) {
        tok.add_special_piece("<|translate|>", sp.translate);
        tok.add_special_piece("<|transcribe|>", sp.transcribe);
        // The cap keeps the index into k_whisper_lang_codes below 100 even if the file claims more
        // languages. Language i takes the id sot + 1 + i, so the first one directly follows the
        // start-of-transcript token.
        const int32_t n = std::min(bin.num_languages, 100);
        for (int32_t i = 0; i < n; ++i) {
            tok.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", sp.sot + 1 + i);
        }
    }
    char piece[16];
    // The bound is inclusive, giving 1501 timestamps in steps of 0.02 seconds: i = 0 is
    // "<|0.00|>", i = 75 is "<|1.50|>" and i = 1500 is "<|30.00|>", the end of the 30-second
    // window. The longest piece has 9 characters, which fits the 16-byte buffer.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(piece, sizeof piece, "<|%.2f|>", static_cast<double>(i) * 0.02);
        tok.add_special_piece(piece, sp.ts_begin + i);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Creates one catalogue tensor per legacy tensor and records where its bytes are.
transcribe_status resolve_tensors(const bin_loader::WhisperBinModel & bin, ggml_context * ctx,
                                  std::vector<bin_loader::BinStreamSlot> & slots) {
    // Maps each legacy name to its position in bin.tensors. A repeated name is rejected, since a
    // lookup could not tell which copy is meant; unique names also make the size comparison at the
    // end of this function valid.
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < bin.tensors.size(); ++i) {
        if (!index.emplace(bin.tensors[i].name, i).second) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", k_tag, bin.tensors[i].name.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    const int32_t M = bin.hparams.n_mels;
    // The filterbank and window are not among the renamed tensors, so they get no slot and
    // streaming does not fill them. load_from_bin writes their data once storage exists. With 80
    // mel bands the filterbank is 201 by 80.
    ggml_tensor * fb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 400 / 2 + 1, M);
    ggml_tensor * win = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 400);
    if (!fb || !win) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");

    std::set<std::string> consumed;
    // Handles one tensor: finds it by legacy name, creates it in ctx with the file's type, and
    // queues its byte range. A missing tensor is an error, so every table row is required for each
    // layer.
    auto rename = [&](const std::string & legacy, const std::string & canonical, bool flatten) -> transcribe_status {
        const auto it = index.find(legacy);
        if (it == index.end()) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", k_tag,
                    legacy.c_str(), canonical.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const bin_loader::BinTensorEntry & e = bin.tensors[it->second];
        ggml_tensor * t = nullptr;
        if (flatten) {
            // The product of the dimensions keeps the element count, so a 1 by 384 bias becomes a
            // vector of 384 and the recorded byte size still applies.
            int64_t count = 1;
            for (int32_t d = 0; d < e.n_dims; ++d) count *= e.ne[d];
            t = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(e.ttype), count);
        } else {
            t = ggml_new_tensor(ctx, static_cast<ggml_type>(e.ttype), e.n_dims, e.ne);
        }
        if (!t) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", k_tag, canonical.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_name(t, canonical.c_str());
        // Only the location is recorded here. The tensor has no memory yet, so the bytes are read
        // later, after allocate_copied_weights.
        slots.push_back({t, e.offset, e.nbytes});
        consumed.insert(legacy);
        return TRANSCRIBE_STATUS_OK;
    };
    for (const StaticRename & r : k_static_renames) {
        const transcribe_status st = rename(r.legacy, r.catalogue, r.flatten);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    char legacy[160], canonical[160];
    // Expands a table for layers 0 to layers - 1 and stops at the first failure. The two buffers
    // are reused for each row, which works because rename receives std::string copies of them.
    auto layered = [&](const LayeredRename * table, size_t count, int32_t layers) -> transcribe_status {
        for (int32_t l = 0; l < layers; ++l) {
            for (size_t i = 0; i < count; ++i) {
                std::snprintf(legacy, sizeof legacy, table[i].legacy, l);
                std::snprintf(canonical, sizeof canonical, table[i].catalogue, l);
                const transcribe_status st = rename(legacy, canonical, false);
                if (st != TRANSCRIBE_STATUS_OK) return st;
            }
        }
        return TRANSCRIBE_STATUS_OK;
    };
    transcribe_status st = layered(k_encoder_renames, std::size(k_encoder_renames), bin.hparams.n_audio_layer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = layered(k_decoder_renames, std::size(k_decoder_renames), bin.hparams.n_text_layer);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Names are unique and each consumed name came from the index, so a smaller set means some
    // tensor was left over. All leftovers are logged before the load fails, because ignoring one
    // could run a model with part of its weights unused.
    if (consumed.size() < bin.tensors.size()) {
        for (const auto & e : bin.tensors) {
            if (!consumed.count(e.name)) {
                log_msg(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                        k_tag, e.name.c_str());
            }
        }
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Divides by n rather than n - 1, which makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, and
// the closing zero is left out. Zero or a negative n returns an empty vector.
std::vector<float> hann_periodic(int32_t n) {
    std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * i / n)) / 2.0);
    }
    return w;
}

// Runs in a fixed order: parse the header, fill parameters and tokenizer, declare tensors, pick a
// backend, allocate, stream the data, then install the front end. The output pointer is cleared
// right after the argument check and set only at the end, so a later failure leaves it null.
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model) {
    if (!path || !params || !out_model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_model = nullptr;
    const int64_t t0 = now_us();
    bin_loader::WhisperBinModel bin;
    transcribe_status st = bin_loader::parse_whisper_bin(path, bin);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Held by unique_ptr so that each early return below destroys the partly built model;
    // ownership passes to the caller through release at the end.
    auto m = std::make_unique<WhisperModel>();
    m->ops = &arch;
    m->variant = variant_of(bin);
    m->backend_name.clear();
    const SpecialIds sp = special_ids_for_vocab(bin.hparams.n_vocab);
    fill_hparams(bin, sp, m->hp);
    st = fill_tokenizer(bin, sp, m->tok);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    apply_family_invariants(*m);
    std::vector<std::string> languages;
    // lang_codes and lang_tokens are filled side by side, so the same index in both refers to one
    // language. The English-only branch adds a code but no token, as that vocabulary gets no
    // language pieces.
    if (bin.multilingual) {
        const int32_t n = std::min(bin.num_languages, 100);
        for (int32_t i = 0; i < n; ++i) {
            languages.emplace_back(k_whisper_lang_codes[i]);
            m->lang_codes.emplace_back(k_whisper_lang_codes[i]);
            m->lang_tokens.push_back(sp.first_language + i);
        }
    } else {
        // Set after apply_family_invariants, so these values hold whatever that call put in caps.
        m->caps.lang_detect = false;
        m->caps.translate = false;
        languages.emplace_back("en");
        m->lang_codes.emplace_back("en");
    }
    m->set_languages(std::move(languages));

    // Room for the tensor descriptors: 24 per decoder layer, 15 per encoder layer and 111 more.
    // The fixed ones number 13, being 11 static renames plus filterbank and window, so 98 are
    // spare. With 4 layers on each side this reserves 267 and uses 169. Any tensor added to
    // resolve_tensors must still fit.
    const size_t n_tensors = static_cast<size_t>(24 * bin.hparams.n_text_layer + 15 * bin.hparams.n_audio_layer + 111);
    // The final true is no_alloc: the context holds only tensor metadata, and the weight data gets
    // its memory from the backend later.
    ggml_init_params ip = {n_tensors * ggml_tensor_overhead(), nullptr, true};
    m->weights_ctx = ggml_init(ip);
    if (!m->weights_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<bin_loader::BinStreamSlot> slots;
    st = resolve_tensors(bin, m->weights_ctx, slots);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = build_whisper_weights(m->weights_ctx, m->hp, m->w);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    st = load_common::init_backends(params->backend, params->device, "whisper", m->plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    // Must come after the tensors are declared and the backend is chosen, and before anything
    // writes tensor data.
    st = load_common::allocate_copied_weights(m->weights_ctx, m->plan, k_tag, m->storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = bin_loader::stream_tensor_data_from_bin(path, slots, "whisper");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = pack_encoder_products(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::vector<float> filters = bin.mel_filters;
    std::vector<float> window = hann_periodic(400);
    const size_t fb_bytes = ggml_nbytes(m->w.mel_filterbank);
    const size_t win_bytes = ggml_nbytes(m->w.window);
    // ggml_backend_tensor_set below copies fb_bytes from filters, so a shorter vector would be
    // read past its end. For 80 mel bands both sides must be 201 * 80 * 4 = 64320 bytes.
    if (filters.size() * sizeof(float) != fb_bytes) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", k_tag,
                filters.size() * sizeof(float), fb_bytes);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (window.size() * sizeof(float) != win_bytes) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", k_tag,
                window.size() * sizeof(float), win_bytes);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Both copies into the weight tensors must precede install_mel_from_buffers, because the
    // vectors are moved into that call and can no longer be relied on afterwards.
    ggml_backend_tensor_set(m->w.mel_filterbank, filters.data(), 0, fb_bytes);
    ggml_backend_tensor_set(m->w.window, window.data(), 0, win_bytes);
    st = install_mel_from_buffers(m->hp, std::move(filters), std::move(window), m->mel);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // Spans everything from parsing to the front-end setup; a failed load never reaches this
    // point.
    m->load_us = now_us() - t0;
    *out_model = m.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
