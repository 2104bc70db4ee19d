// The legacy ggml `.bin` file of the voice-activity model.
//
// Layout (little-endian u32 unless said otherwise):
//   magic 0x67676D6C, 10, "silero-16k", major, minor, patch (5.1.2 or 6.2.0),
//   19 fixed geometry values, then tensor records up to the end of the file:
//   n_dims (0..3), name length (1..128), type (0 F32, 1 F16), n_dims values
//   (ne0 first), the name, the data. A record without dimensions holds one
//   element. Exactly the 15 tensors of k_bin_tensors, each once, any order.
//
// Every defect gives one message and GGUF_LOAD_ERROR; nothing is kept.
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "arch/silero_vad/silero_vad.h"
#include "core/stage_clock.h"
#include "core/log.h"

namespace transcribe::silero_vad {

namespace {

// Turns a legacy voice-activity file into a ready model in two passes over one open stream. scan
// walks the header and records, checks names and shapes against k_bin_tensors, and notes in a Slot
// where the data lies without reading it. load_from_bin then creates F32 tensors in table order,
// binds and allocates them, and lets read_values fetch the data through the slots. Slots and table
// share one index, so slot i must keep describing table entry i. Derived weights come last because
// they are computed from the loaded data.
constexpr uint32_t k_magic = 0x67676D6C;
// The file's values are compared with these one by one and a single difference refuses it, which
// is why load_from_bin can set the geometry as constants.
constexpr uint32_t k_fixed[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

// Dimensions are listed with ne[0] varying fastest; entries at n_dims and beyond are fillers that
// no loop reads.
struct BinTensor {
    const char * file_name;
    const char * engine_name;
    int32_t n_dims;
    int64_t ne[3];
};

constexpr BinTensor k_bin_tensors[15] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

// A file read as raw bytes, with the count of bytes not yet consumed.
struct BinReader {
    std::ifstream in;
    // Lowered only after a successful read or skip, so it is also the upper bound for any size a
    // record claims.
    uint64_t left = 0;

    bool u32(uint32_t & v) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        // Assembling the value byte by byte makes the result independent of the host's byte order.
        // b[3] is widened to unsigned first because its top bit would otherwise be shifted into
        // the sign bit of an int.
        v = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
        return true;
    }
    bool bytes(void * dst, uint64_t n) {
        if (n > left || !in) return false;
        if (n && !in.read(static_cast<char *>(dst), static_cast<std::streamsize>(n))) return false;
        left -= n;
        return true;
    }
    // A file stream may seek past its end without reporting an error, so the comparison with left
    // is what detects data that is cut short.
    bool skip(uint64_t n) {
        if (n > left || !in) return false;
        if (n && !in.seekg(static_cast<std::streamoff>(n), std::ios::cur)) return false;
        left -= n;
        return true;
    }
};

// What scan learns about one tensor: offset is the absolute file position of its data, and n_elem
// counts values, not bytes.
struct Slot {
    bool seen = false;
    uint32_t type = 0;
    uint64_t n_elem = 0;
    uint64_t offset = 0;
};

using stage_clock::now_us;

transcribe_status refuse() {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid or unsupported Silero .bin", k_name);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Header and record walk; fills the slots and the version. False on any defect.
bool scan(BinReader & r, Slot (&slots)[15], uint32_t & major) {
    uint32_t v = 0;
    char marker[10];
    if (!r.u32(v) || v != k_magic) return false;
    if (!r.u32(v) || v != 10) return false;
    if (!r.bytes(marker, 10) || std::memcmp(marker, "silero-16k", 10) != 0) return false;
    uint32_t ver[3];
    for (uint32_t & x : ver) {
        if (!r.u32(x)) return false;
    }
    const bool v5 = ver[0] == 5 && ver[1] == 1 && ver[2] == 2;
    const bool v6 = ver[0] == 6 && ver[1] == 2 && ver[2] == 0;
    if (!v5 && !v6) return false;
    major = ver[0];
    for (uint32_t want : k_fixed) {
        if (!r.u32(v) || v != want) return false;
    }
    // The header consumed so far is 4 + 4 + 10 + 12 + 19 * 4 = 106 bytes. From here pos must
    // advance in step with the reader, because the slots store it as an absolute offset for a
    // later seek.
    uint64_t pos = 106;
    // The walk ends when every byte is used up, so stray bytes after the last tensor are parsed as
    // one more record and refused.
    while (r.left > 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!r.u32(n_dims) || !r.u32(name_len) || !r.u32(type)) return false;
        if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return false;
        uint32_t ne[3] = {1, 1, 1};
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (!r.u32(ne[d])) return false;
        }
        char name[129] = {};
        if (!r.bytes(name, name_len)) return false;
        pos += 12 + 4ull * n_dims + name_len;
        int slot = -1;
        for (int i = 0; i < 15; ++i) {
            // Lengths are compared before bytes, so a name that is only the beginning of a table
            // name does not match.
            if (std::strlen(k_bin_tensors[i].file_name) == name_len &&
                std::memcmp(k_bin_tensors[i].file_name, name, name_len) == 0) {
                slot = i;
            }
        }
        // Refuses both an unknown name and a second record for a tensor already seen.
        if (slot < 0 || slots[slot].seen) return false;
        const BinTensor & bt = k_bin_tensors[slot];
        if (static_cast<int32_t>(n_dims) != bt.n_dims) return false;
        // Each dimension must equal the table's before it is multiplied in, which keeps the
        // product small: the largest tensor has 256 * 1 * 258 = 66048 values. A record with n_dims
        // 0 skips the loop and keeps one element.
        uint64_t n_elem = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (ne[d] != bt.ne[d]) return false;
            n_elem *= ne[d];
        }
        const uint64_t size = n_elem * (type == 0 ? 4 : 2);
        if (size > r.left) return false;
        slots[slot] = {true, type, n_elem, pos};
        if (!r.skip(size)) return false;
        pos += size;
    }
    // Duplicates were refused above, so if each slot is seen the file held exactly one record per
    // table entry.
    for (const Slot & s : slots) {
        if (!s.seen) return false;
    }
    return true;
}

// Reads one record's data as finite floats.
bool read_values(std::ifstream & in, const Slot & s, std::vector<float> & out) {
    out.resize(s.n_elem);
    // Clears state flags left by earlier reads; a stream in a failed state would refuse the seek.
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(s.offset))) return false;
    if (s.type == 0) {
        if (!in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(s.n_elem * 4))) return false;
    } else {
        std::vector<ggml_fp16_t> half(s.n_elem);
        if (!in.read(reinterpret_cast<char *>(half.data()), static_cast<std::streamsize>(s.n_elem * 2))) return false;
        for (uint64_t i = 0; i < s.n_elem; ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    }
    // Runs after the half floats are widened, so a NaN or infinity is caught for both storage
    // types.
    for (float x : out) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

}  // namespace

// The caller owns the model on success. On a failure after the argument checks *out_model stays
// null, and the unique_ptr destroys the partly built Model.
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model) {
    if (!out_model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (!path) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = now_us();

    BinReader r;
    // Opening at the end lets tellg report the file size, which becomes the reader's byte budget
    // once the stream is back at the start.
    r.in.open(path, std::ios::binary | std::ios::ate);
    if (!r.in) return refuse();
    const std::streamoff size = r.in.tellg();
    if (size < 0 || !r.in.seekg(0)) return refuse();
    r.left = static_cast<uint64_t>(size);
    Slot slots[15];
    uint32_t major = 0;
    if (!scan(r, slots, major)) return refuse();

    auto m = std::make_unique<Model>();
    m->ops = &arch;
    const char * version = major == 5 ? "5.1.2" : "6.2.0";
    m->variant = major == 5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
    m->kv["general.architecture"] = k_name;
    m->kv["general.version"] = version;
    m->kv["stt.variant"] = m->variant;

    HParams & hp = m->hp;
    // These are the values check_hparams derives on the GGUF path, which this path does not call.
    // For a 256-sample window and a hop of 128, (640 - 256) / 128 + 1 = 4 steps, and strides 1, 2,
    // 2, 1 turn them into 4, 2, 1, 1. A change to one of these fields has to be carried through
    // the others by hand.
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.encoder_strides = {1, 2, 2, 1};
    hp.n_bins = 129;
    hp.n_bins_padded = 136;
    hp.window_samples = 576;
    hp.padded_samples = 640;
    hp.enc_steps = {4, 4, 2, 1, 1};

    // Room for the 15 tensor headers alone; the final true tells ggml not to allocate data here,
    // which init_storage does later.
    ggml_init_params ip = {ggml_tensor_overhead() * 15, nullptr, true};
    m->weights_ctx = ggml_init(ip);
    if (!m->weights_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    for (const BinTensor & bt : k_bin_tensors) {
        int64_t ne[3] = {1, 1, 1};
        for (int d = 0; d < bt.n_dims; ++d) ne[d] = bt.ne[d];
        // The basis is stored as [256, 1, 258]; the engine holds it as [256, 258].
        if (std::strcmp(bt.engine_name, "frontend.stft_basis") == 0) ne[1] = 258, ne[2] = 1;
        // Created as F32 whatever type the record has, since bind_weights accepts nothing else and
        // read_values delivers floats.
        ggml_tensor * t = ggml_new_tensor_3d(m->weights_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        ggml_set_name(t, bt.engine_name);
    }
    // Compares the new tensors with hp, so n_fft and lstm_hidden, which are not set above, must
    // agree with the table's shapes.
    transcribe_status st = bind_weights(m->weights_ctx, hp, m->w);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = init_storage(*m, params, path, nullptr);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    std::vector<float> values;
    for (int i = 0; i < 15; ++i) {
        if (!read_values(r.in, slots[i], values)) return refuse();
        ggml_tensor * t = ggml_get_tensor(m->weights_ctx, k_bin_tensors[i].engine_name);
        // The tensor needs its storage from init_storage by now. The reshaped basis takes the data
        // unchanged, because dropping a dimension of size 1 does not alter the element order.
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    st = build_derived_weights(*m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->roles = TRANSCRIBE_ROLE_VAD;
    m->caps.features |= 0x08;
    m->load_us = now_us() - t0;
    *out_model = m.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::silero_vad
