// Loading an ecapa_tdnn GGUF file: keys and their checks, the label table,
// the mel front end, the tensor table, Q8_0 widening, reading the tensor
// data and the block-0 im2col weight.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/model_release.h"
#include "arch/kit/tool_model.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "core/log.h"
#include "core/results.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "runtime/parallel.h"
#include "loader/tagged_keys.h"

namespace transcribe::ecapa_tdnn {

namespace {

using transcribe::tagged_keys::fail;

// Turns an opened GGUF file into a model that is ready to run. Keys are read and checked first,
// because the tensor shapes that build_weights asks for are computed from them, and the label
// count sets the width of the last layer. Tensor headers are then bound and Q8_0 ones retyped to
// F16 before any buffer is allocated, so the buffers are sized for the wider type. Only after that
// does stream_weights fill the tensors, and build_derived_weights comes last because it reads back
// the block-0 kernel.
constexpr auto read_u32 = kit::required_u32<k_name>;

// Reads into a temporary vector first, so out keeps its old content when the key is missing, has
// the wrong type or has a length other than five. The five entries are one per stage: block 0, the
// three SE-Res2Net blocks and the MFA layer.
transcribe_status read_required_i32_array_kv(const gguf_context * ctx, const char * key, std::array<int32_t, 5> & out) {
    std::vector<int32_t> v;
    if (read_int32_array_kv(ctx, key, v) != KV_READ) {
        return fail("%s: required KV \"%s\" missing or not an int32 array", k_name, key);
    }
    if (v.size() != out.size()) {
        return fail("%s: KV \"%s\" has %zu entries, expected %zu", k_name, key, v.size(), out.size());
    }
    std::copy(v.begin(), v.end(), out.begin());
    return TRANSCRIBE_STATUS_OK;
}

// Refuses files whose numbers the graph or the weight shapes cannot express, so later code can
// divide, index and add without checking again. The first violated rule ends the check with its
// own message.
transcribe_status check_hparams(const HParams & hp) {
    if (hp.sample_rate != 16000) {
        return fail("%s: stt.frontend.sample_rate is %d; only 16000 is supported", k_name, hp.sample_rate);
    }
    if (hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.num_mels < 1) {
        return fail("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                    k_name, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    }
    // The window is applied inside one FFT frame, so it may be shorter than n_fft but not longer.
    if (hp.win_length > hp.n_fft) {
        return fail("%s: frontend win_length (%d) > n_fft (%d)", k_name, hp.win_length, hp.n_fft);
    }
    TRANSCRIBE_TRY(kit::check_hop_within_window(k_name, hp.hop_length, hp.win_length));
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
        return fail("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", k_name, hp.window.c_str(),
                    hp.pad_mode.c_str(), hp.normalize.c_str());
    }
    // An odd kernel spans an even number of extra frames, (k - 1) * d, which splits equally
    // between both sides. With k = 5 and d = 1 that is 4 frames, 2 per side; k = 4 would give 3,
    // and the output could not stay centred on its T input frames.
    for (int s = 0; s < 5; ++s) {
        const int32_t k = hp.kernel_sizes[s], d = hp.dilations[s];
        if (k < 1 || k % 2 == 0 || d < 1) {
            return fail("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", k_name, s, k, d);
        }
    }
    // The graph computes this stage as plain matrix products per frame, with no padding and no
    // taps, so any other kernel or dilation would have no effect there.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
        return fail("%s: MFA stage must be k=1 d=1, got k=%d d=%d", k_name, hp.kernel_sizes[4], hp.dilations[4]);
    }
    // Each block adds its input to its output, and build_weights sizes all blocks from channels[0]
    // alone, so the widths have to agree.
    for (int i = 1; i <= 3; ++i) {
        if (hp.channels[i] != hp.channels[0]) {
            return fail("%s: channels[%d] = %d differs from channels[0] = %d", k_name, i, hp.channels[i],
                        hp.channels[0]);
        }
    }
    // Both sides are widened to 64 bits so that the multiplication by 3 cannot overflow for a
    // large value from the file.
    if (int64_t(hp.channels[4]) != 3 * int64_t(hp.channels[0])) {
        return fail("%s: MFA channels %d must equal %d x block channels %d", k_name, hp.channels[4], 3,
                    hp.channels[0]);
    }
    // The test for a positive width is needed on its own, since 0 % k_groups is 0 and would pass.
    // Divisibility matters because each group is C / k_groups channels wide and a remainder would
    // be dropped from the views.
    if (hp.channels[0] < 1 || hp.res2net_scale != k_groups || hp.channels[0] % k_groups != 0) {
        return fail("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", k_name, k_groups,
                    hp.res2net_scale, hp.channels[0]);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Three sets of accepted storage types: k_f32 for biases, scales, shifts and the filterbank,
// k_f32_f16 for the convolution kernels, and k_matrix for weights used as plain 2-D products.
const std::vector<ggml_type> & k_f32 = kit::f32_types();
const std::vector<ggml_type> & k_f32_f16 = kit::kernel_types();
const std::vector<ggml_type> & k_matrix = kit::matrix_types();

constexpr kit::BindTensor<k_name> bind_tensor{};

// Binds a weight of the given types and its F32 bias, scale and shift.
bool bind_layer(ggml_context * ctx, const std::string & p, const std::vector<ggml_type> & types,
                std::vector<int64_t> ne, int64_t n_out, TdnnLayer & l) {
    // The chain stops at the first tensor that does not bind, so after a false result the later
    // members of l have not been set and the layer must not be used.
    return bind_tensor(ctx, p + ".weight", types, ne, l.weight) && bind_tensor(ctx, p + ".bias", k_f32, {n_out}, l.bias) &&
           bind_tensor(ctx, p + ".bn.scale", k_f32, {n_out}, l.bn_scale) &&
           bind_tensor(ctx, p + ".bn.shift", k_f32, {n_out}, l.bn_shift);
}

}  // namespace

// The derived tensors go first, as their buffer was allocated from the plan's primary back end and
// should not outlive what release_model lets go.
Model::~Model() {
    kit::free_tensors(derived_ctx, derived_buffer);
    kit::release_model(*this);
    mel.reset();
}

// Stops at the first key that fails, which leaves hp partly filled; callers must drop it on any
// status but OK. The label count is not among these keys: load_into sets n_labels later from the
// label table.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.n_fft", hp.n_fft));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.hop_length", hp.hop_length));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.win_length", hp.win_length));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.frontend.num_mels", hp.num_mels));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.frontend.window", k_name, hp.window));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.frontend.pad_mode", k_name, hp.pad_mode));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, "stt.frontend.log_clamp_min", k_name, hp.log_clamp_min));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, "stt.frontend.top_db", k_name, hp.top_db));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", k_name, hp.normalize));
    TRANSCRIBE_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.channels", hp.channels));
    TRANSCRIBE_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes));
    TRANSCRIBE_TRY(read_required_i32_array_kv(ctx, "stt.ecapa_tdnn.dilations", hp.dilations));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.ecapa_tdnn.res2net_scale", hp.res2net_scale));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.ecapa_tdnn.se_channels", hp.se_channels));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.ecapa_tdnn.attention_channels", hp.attention_channels));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, "stt.ecapa_tdnn.asp_eps", k_name, hp.asp_eps));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.ecapa_tdnn.embedding_dim", hp.embedding_dim));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, "stt.ecapa_tdnn.classifier_leaky_slope", k_name,
                                        hp.classifier_leaky_slope));
    return check_hparams(hp);
}

// Turns the bool of bind_layer into a status for a 1x1 layer, whose weight is 2-D with the input
// width first. Its callers test the status as a truth value, so they rely on OK being zero.
transcribe_status load_tdnn(ggml_context * ctx, const std::string & prefix, int64_t n_in, int64_t n_out,
                            TdnnLayer & layer) {
    return bind_layer(ctx, prefix, k_matrix, {n_in, n_out}, n_out, layer) ? TRANSCRIBE_STATUS_OK
                                                                          : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Looks up every tensor by name and checks its type and shape against hp, storing pointers into
// ctx without copying data. Shapes are in ggml order, input width first. hp.n_labels must already
// be set, because it is the output width of the classifier. On failure w is partly filled.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    const int64_t M = hp.num_mels, C = hp.channels[0], C4 = hp.channels[4], wd = C / k_groups;
    const int64_t S = hp.se_channels, A = hp.attention_channels, E = hp.embedding_dim, Hc = hp.classifier_hidden;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so n_fft = 400 gives 201
    // filterbank columns.
    const int64_t L = hp.n_labels, bins = hp.n_fft / 2 + 1;
    constexpr transcribe_status bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!bind_tensor(ctx, "frontend.mel_filterbank", k_f32, {bins, M}, w.mel_filterbank)) return bad;
    // Weights keeps the block-0 members as separate fields, not as a TdnnLayer, so a local layer
    // receives them and the pointers are copied out.
    TdnnLayer b0;
    if (!bind_layer(ctx, "blk.0.conv", k_f32_f16, {M, C, hp.kernel_sizes[0]}, C, b0)) return bad;
    w.blk0_w = b0.weight;
    w.blk0_b = b0.bias;
    w.blk0_scale = b0.bn_scale;
    w.blk0_shift = b0.bn_shift;
    for (int b = 1; b <= 3; ++b) {
        SeRes2Block & blk = w.blocks[b - 1];
        const std::string p = "blk." + std::to_string(b);
        if (load_tdnn(ctx, p + ".tdnn1", C, C, blk.tdnn1)) return bad;
        // Seven convolutions serve eight groups, since the graph passes group 0 through unchanged;
        // file index j therefore belongs to group j + 1.
        for (int j = 0; j < 7; ++j) {
            if (!bind_layer(ctx, p + ".res2." + std::to_string(j) + ".conv", k_f32_f16, {wd, wd, hp.kernel_sizes[b]},
                            wd, blk.res2[j])) {
                return bad;
            }
        }
        if (load_tdnn(ctx, p + ".tdnn2", C, C, blk.tdnn2)) return bad;
        if (!bind_tensor(ctx, p + ".se.c1.weight", k_matrix, {C, S}, blk.se_w1) ||
            !bind_tensor(ctx, p + ".se.c1.bias", k_f32, {S}, blk.se_b1) ||
            !bind_tensor(ctx, p + ".se.c2.weight", k_matrix, {S, C}, blk.se_w2) ||
            !bind_tensor(ctx, p + ".se.c2.bias", k_f32, {C}, blk.se_b2)) {
            return bad;
        }
    }
    // One weight per block output. Summing the three products equals a single product over the
    // stacked 3 C channels, so the graph needs no concatenation, and one shared bias is enough.
    // File names count from 1, the array from 0.
    for (int i = 0; i < 3; ++i) {
        if (!bind_tensor(ctx, "mfa.w" + std::to_string(i + 1) + ".weight", k_matrix, {C, C4}, w.mfa_w[i])) return bad;
    }
    // The attention layer is split the same way into frame, mean and deviation parts with a common
    // bias. fc.weight takes 2 * C4 inputs because pooling joins the weighted means and deviations
    // end to end.
    if (!bind_tensor(ctx, "mfa.bias", k_f32, {C4}, w.mfa_b) || !bind_tensor(ctx, "mfa.bn.scale", k_f32, {C4}, w.mfa_scale) ||
        !bind_tensor(ctx, "mfa.bn.shift", k_f32, {C4}, w.mfa_shift) ||
        !bind_tensor(ctx, "asp.tdnn.x.weight", k_matrix, {C4, A}, w.asp_x_w) ||
        !bind_tensor(ctx, "asp.tdnn.mean.weight", k_matrix, {C4, A}, w.asp_mean_w) ||
        !bind_tensor(ctx, "asp.tdnn.std.weight", k_matrix, {C4, A}, w.asp_std_w) ||
        !bind_tensor(ctx, "asp.tdnn.bias", k_f32, {A}, w.asp_b) || !bind_tensor(ctx, "asp.tdnn.bn.scale", k_f32, {A}, w.asp_scale) ||
        !bind_tensor(ctx, "asp.tdnn.bn.shift", k_f32, {A}, w.asp_shift) ||
        !bind_tensor(ctx, "asp.attn.weight", k_matrix, {A, C4}, w.attn_w) ||
        !bind_tensor(ctx, "asp.attn.bias", k_f32, {C4}, w.attn_b) || !bind_tensor(ctx, "fc.weight", k_matrix, {2 * C4, E}, w.fc_w) ||
        !bind_tensor(ctx, "fc.bias", k_f32, {E}, w.fc_b) || !bind_tensor(ctx, "cls.l1.weight", k_matrix, {E, Hc}, w.cls1_w) ||
        !bind_tensor(ctx, "cls.l1.bias", k_f32, {Hc}, w.cls1_b) || !bind_tensor(ctx, "cls.out.weight", k_matrix, {Hc, L}, w.cls_out_w) ||
        !bind_tensor(ctx, "cls.out.bias", k_f32, {L}, w.cls_out_b)) {
        return bad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Changes headers only: type and strides are rewritten in place, so pointers already bound in
// Weights stay valid, and no value is converted here. It has to run before allocation, because
// ggml sizes the buffers from these fields. Returns how many tensors were changed.
int32_t widen_q8_0_weights(ggml_context * ctx) {
    int32_t n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        // Strides must be rebuilt from the new element size, as Q8_0 counts in blocks of 32
        // values. A row of 1024 values takes 32 blocks of 34 bytes, 1088 bytes in all, but 2048
        // bytes as F16.
        t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
        for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
        ++n;
    }
    return n;
}

namespace {

// Q8_0 blocks -> F16 values in disjoint block ranges, on up to 8 threads
// (the caller alone where none can start).
void widen_q8_0(const void * q, int64_t n_elem, std::vector<ggml_fp16_t> & out) {
    const int64_t blocks = n_elem / 32;
    // Each thread gets at least 64 blocks, so small tensors do not pay for starting threads: 127
    // blocks run on one, 128 on at most two, 200 on at most three. The first branch also keeps n
    // from becoming 0 for tiny tensors.
    const int32_t n = blocks < 128 ? 1 : static_cast<int32_t>(std::min<int64_t>(blocks / 64, default_n_threads(8)));
    // Sized before the workers start, since they write straight into it and a later resize would
    // move the storage under them.
    out.resize(static_cast<size_t>(n_elem));
    const auto * traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    parallel_for_all(n, n, [&](int32_t i) {
        // Rounding down at both ends makes each range start where the previous one stops, so no
        // block is skipped or done twice. For 200 blocks on 3 threads the ranges are 0-66, 66-133
        // and 133-200, with the end exclusive.
        const int64_t b0 = blocks * i / n, b1 = blocks * (i + 1) / n;
        // ggml converts Q8_0 to float and float to F16, so each worker goes through a float buffer
        // of its own.
        std::vector<float> tmp(static_cast<size_t>((b1 - b0) * 32));
        traits->to_float(static_cast<const char *>(q) + b0 * block_bytes, tmp.data(), (b1 - b0) * 32);
        ggml_fp32_to_fp16_row(tmp.data(), out.data() + b0 * 32, (b1 - b0) * 32);
        return true;
    });
}

}  // namespace

// Fills each tensor that is not mapped, converting Q8_0 data where the header was widened. The
// buffers must already be allocated. An error leaves earlier tensors filled and the rest without
// data, so the caller has to give up the whole model.
transcribe_status stream_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                 load_common::WeightStorage & storage) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("%s: failed to reopen %s for tensor data", k_name, path);
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<char> bytes;
    std::vector<ggml_fp16_t> half;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        // A mapped tensor already has its data from the file mapping and needs no read.
        if (storage.is_mapped(t)) continue;
        const char * name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0) return fail("%s: tensor \"%s\" not in gguf data", k_name, name);
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        // Q8_0 in the file against F16 in the header is the one accepted difference, produced by
        // widen_q8_0_weights. Here the gguf context still reports the type on disk, while t
        // carries the type in memory.
        const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (file_type != t->type && !widened) {
            return fail("%s: tensor \"%s\" is %s in the file but bound as %s", k_name, name, ggml_type_name(file_type),
                        ggml_type_name(t->type));
        }
        const size_t size = gguf_get_tensor_size(gguf, id);
        if (!widened && size != ggml_nbytes(t)) return fail("%s: tensor \"%s\" size mismatch", k_name, name);
        // The buffer is reused from tensor to tensor, so host memory peaks near the largest tensor
        // and not the sum of all.
        bytes.resize(size);
        in.clear();
        // Tensor offsets in GGUF count from the start of the data section, so the section's own
        // offset is added.
        in.seekg(static_cast<std::streamoff>(data_offset + gguf_get_tensor_offset(gguf, id)));
        if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
            return fail("%s: short read for tensor \"%s\" (%zu bytes)", k_name, name, size);
        }
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, size);
            continue;
        }
        // Checked before decoding, because widen_q8_0 takes the element count from the header and
        // would read beyond bytes if the file held less. For 1024 elements the size must be 1088
        // bytes.
        if (size != ggml_row_size(GGML_TYPE_Q8_0, ggml_nelements(t))) {
            return fail("%s: Q8_0 tensor \"%s\" size mismatch", k_name, name);
        }
        widen_q8_0(bytes.data(), ggml_nelements(t), half);
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Rearranges the block-0 kernel so that the convolution becomes one matrix product with the im2col
// built on the host. Needs the kernel data in place. The new context and buffer are stored in the
// model at once, so its destructor frees them even after a failure here.
transcribe_status build_derived_weights(Model & m) {
    const HParams & hp = m.hp;
    const int64_t M = hp.num_mels, C = hp.channels[0], k0 = hp.kernel_sizes[0], K0 = hp.k0_cols();
    const ggml_type type = m.w.blk0_w->type;
    // The last field asks for no data memory in the context: it holds headers only, and the values
    // go to the back-end buffer allocated below.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    m.derived_ctx = ggml_init(ip);
    if (!m.derived_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_tensor * t = ggml_new_tensor_2d(m.derived_ctx, type, K0, C);
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.plan.primary);
    if (!m.derived_buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Element (m, o, t) of the file weight sits at m + M (o + C t); row o of
    // the im2col weight holds tap t's M weights at columns t M onward.
    const size_t es = ggml_type_size(type);
    // The kernel may live in device memory, so it is fetched to the host, rearranged there and
    // uploaded again.
    std::vector<char> src(ggml_nbytes(m.w.blk0_w));
    ggml_backend_tensor_get(m.w.blk0_w, src.data(), 0, src.size());
    std::vector<char> dst(ggml_nbytes(t), 0);
    for (int64_t o = 0; o < C; ++o) {
        for (int64_t tap = 0; tap < k0; ++tap) {
            // Elements are moved as raw bytes, so F32 and F16 need no conversion. With M = 80 and
            // C = 1024, output 3 and tap 2 read from element 80 * (3 + 2048) = 164080 and land in
            // row 3 from column 160.
            std::memcpy(&dst[static_cast<size_t>(o * K0 + tap * M) * es], &src[static_cast<size_t>(M * (o + C * tap)) * es],
                        static_cast<size_t>(M) * es);
        }
    }
    ggml_backend_tensor_set(t, dst.data(), 0, dst.size());
    m.w.blk0_w_im2col = t;
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Runs the load steps in an order that later ones depend on. Any failure returns at once and
// leaves m incomplete.
transcribe_status load_into(Model & m, Loader & loader, const transcribe_model_load_params * params) {
    // 2. Keys.
    transcribe_status st = read_hparams(loader.gguf, m.hp);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 3. Labels.
    std::vector<std::string> codes, names, aliases;
    if (read_string_array_kv(loader.gguf, "stt.langid.labels.codes", codes) != KV_READ ||
        read_string_array_kv(loader.gguf, "stt.langid.labels.names", names) != KV_READ) {
        return fail("%s: stt.langid.labels.codes / names missing or not string arrays", k_name);
    }
    // Aliases are optional: only a key of the wrong type is refused, while an absent one leaves
    // the list empty.
    if (read_string_array_kv(loader.gguf, "stt.langid.labels.aliases", aliases) == KV_WRONG_TYPE) {
        return fail("%s: stt.langid.labels.aliases is not a string array", k_name);
    }
    st = build_langid_labels(codes, names, aliases, k_name, m.labels);
    if (st != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Set before build_weights, which checks the classifier's output tensors against this count,
    // so a label table of another length than the classifier is refused.
    m.hp.n_labels = static_cast<int32_t>(m.labels.codes.size());
    // 4. Front end with the file's filterbank.
    const HParams & hp = m.hp;
    MelConfig mc = kit::mel_geometry(hp);
    mc.pre_emphasis = 0.0f;
    mc.f_min = 0.0f;
    // Half of 16000 Hz, the only sample rate that check_hparams accepts.
    mc.f_max = 8000.0f;
    mc.pad_mode = hp.pad_mode;
    mc.window = hp.window;
    mc.normalize = hp.normalize;
    mc.log_clamp_min = hp.log_clamp_min;
    mc.top_db = hp.top_db;
    const size_t fb_count = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    // The filterbank is read straight from the file, because the front end is built before any
    // tensor data is loaded. For 80 bands and n_fft = 400 it must hold 80 * 201 = 16080 values.
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank", fb_count,
                                             k_name, mc.mel_filterbank) != TRANSCRIBE_STATUS_OK) {
        return fail("%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", k_name, fb_count);
    }
    // A front end that cannot run is refused here, not at every run.
    st = model_load::check_mel_config(mc, k_name);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m.mel = std::make_unique<MelFrontend>(mc);
    // 5. Tensor headers (the loader opened the file without data).
    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) return fail("%s: failed to reopen \"%s\" for tensor data", k_name, loader.path.c_str());
    // 6, 7. Tensors, then Q8_0 widening.
    st = build_weights(m.weights_ctx, m.hp, m.w);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (const int32_t widened = widen_q8_0_weights(m.weights_ctx); widened > 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", k_name, widened);
    }
    // 8, 9. Back ends and placement.
    st = model_load::init_backends(params, k_name, m.plan, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Runs after widening, so that F16 sizes are reserved for the tensors stored as Q8_0.
    st = load_common::allocate_weights(loader.path.c_str(), loader.gguf, m.weights_ctx, m.plan, params, k_name,
                                       m.storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 10, 11. Data and the derived weight.
    st = stream_weights(loader.path.c_str(), loader.gguf, m.weights_ctx, m.storage);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return kit::finish_tool_model(m, k_name, TRANSCRIBE_ROLE_LANGID, build_derived_weights);
}

}  // namespace

// Hands load_into to the shared loader as the step specific to this architecture.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<Model>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::ecapa_tdnn
