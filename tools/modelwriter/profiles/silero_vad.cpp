// The silero_vad family: STFT basis, four kernel-3 convolutions, one LSTM
// cell and a linear head.
#include "profiles/silero_vad.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

namespace modelwriter::silero_vad {

// Fields not set here keep the defaults of Plan: sample rate 16000, strides 1, 2, 2, 1 and the
// test variant name. The first channel count must equal the number of frequency bins, 256 / 2 + 1
// = 129.
Plan standard_plan() {
    Plan p;
    p.n_fft = 256;
    p.hop = 128;
    p.frame = 512;
    p.context = 64;
    p.reflect = 64;
    p.hidden = 128;
    p.channels = {129, 128, 64, 64, 128};
    return p;
}

// Keys repeat the plan's numbers unchanged, while shapes are computed from them, so a size made to
// be refused still shows in the keys.
void build(GgufBuilder & b, const Plan & p) {
    b.str("general.architecture", "silero_vad")
        .u32("stt.frontend.sample_rate", p.sample_rate)
        .u32("stt.frontend.n_fft", p.n_fft)
        .u32("stt.frontend.hop_length", p.hop)
        .u32("stt.vad.frame_samples", p.frame)
        .u32("stt.silero_vad.context_samples", p.context)
        .u32("stt.silero_vad.reflect_pad", p.reflect)
        .u32("stt.silero_vad.lstm_hidden", p.hidden)
        .i32s("stt.silero_vad.encoder_channels", p.channels)
        .i32s("stt.silero_vad.encoder_strides", p.strides);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // The basis has two rows for each frequency bin: n_fft 32 gives 17 bins and the shape {32,
    // 34}.
    const int64_t bins = p.n_fft / 2 + 1, H = p.hidden;
    // Sizes below 1 (files that tests make to be refused) become 1 here.
    auto C = [&](size_t i) { return std::max<int64_t>(1, i < p.channels.size() ? p.channels[i] : 1); };
    std::vector<std::pair<std::string, std::vector<int64_t>>> list = {
        {"frontend.stft_basis", {int64_t(p.n_fft), 2 * bins}}};
    // Layer l takes channels[l] in and gives channels[l + 1], so four layers read five entries;
    // the tiny plan's first kernel is {3, 17, 16}.
    for (int l = 0; l < 4; ++l) {
        list.push_back({"enc." + std::to_string(l) + ".conv.weight", {3, C(l), C(l + 1)}});
        list.push_back({"enc." + std::to_string(l) + ".conv.bias", {C(l + 1)}});
    }
    // The four gates of the LSTM lie stacked in one tensor, hence 4 * H: hidden 16 gives 64 rows.
    list.push_back({"lstm.weight_ih", {C(4), 4 * H}});
    list.push_back({"lstm.weight_hh", {H, 4 * H}});
    list.push_back({"lstm.bias_ih", {4 * H}});
    list.push_back({"lstm.bias_hh", {4 * H}});
    list.push_back({"head.weight", {H}});
    list.push_back({"head.bias", {1}});
    for (auto & [name, ne] : list) {
        if (p.skip.count(name)) continue;
        b.tensor(planned_spec(p, name, ne, GGML_TYPE_F32, p.scale));
    }
}

// One generator fills the records in the order of the calls below, so moving a record or changing
// its size changes the values of the later ones. `scale` must not be negative, or the
// distribution's range is invalid.
std::vector<BinRecord> standard_records(uint64_t seed, float scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    auto rec = [&](const std::string & name, std::vector<uint32_t> dims) {
        BinRecord r;
        r.name = name;
        r.dims = dims;
        // Starts at 1 so that empty dims, as of the head's bias, still give one value.
        size_t n = 1;
        for (uint32_t d : dims) n *= d;
        r.values.resize(n);
        for (float & v : r.values) v = dist(rng);
        return r;
    };
    const uint32_t ch[5] = {129, 128, 64, 64, 128};
    std::vector<BinRecord> out;
    for (int l = 0; l < 4; ++l) {
        out.push_back(rec("_model.encoder." + std::to_string(l) + ".reparam_conv.weight", {3, ch[l], ch[l + 1]}));
    }
    for (int l = 0; l < 4; ++l) {
        out.push_back(rec("_model.encoder." + std::to_string(l) + ".reparam_conv.bias", {ch[l + 1]}));
    }
    out.push_back(rec("_model.decoder.rnn.weight_ih", {128, 512}));
    out.push_back(rec("_model.decoder.rnn.weight_hh", {128, 512}));
    out.push_back(rec("_model.decoder.rnn.bias_ih", {512}));
    out.push_back(rec("_model.decoder.rnn.bias_hh", {512}));
    out.push_back(rec("_model.decoder.decoder.2.weight", {128}));
    out.push_back(rec("_model.decoder.decoder.2.bias", {}));
    out.push_back(rec("_model.stft.forward_basis_buffer", {256, 1, 258}));
    return out;
}

namespace {
// Low byte first whatever the host's order: 10 becomes 0A 00 00 00.
void put_u32(std::string & s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

// marker_len is written as given even if the marker has another length, and no record count is
// added. Only the dimension count and the name length are taken from a record's real contents.
std::string bin_bytes(const BinFile & f) {
    std::string s;
    put_u32(s, f.magic);
    put_u32(s, f.marker_len);
    s += f.marker;
    for (uint32_t v : f.version) put_u32(s, v);
    for (uint32_t v : f.fixed) put_u32(s, v);
    for (const BinRecord & r : f.records) {
        put_u32(s, static_cast<uint32_t>(r.dims.size()));
        put_u32(s, static_cast<uint32_t>(r.name.size()));
        put_u32(s, r.type);
        for (uint32_t d : r.dims) put_u32(s, d);
        s += r.name;
        std::string data;
        if (r.type == 1) {
            for (float v : r.values) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                data.append(reinterpret_cast<const char *>(&h), sizeof h);
            }
        } else {
            data.append(reinterpret_cast<const char *>(r.values.data()), r.values.size() * sizeof(float));
        }
        // Cuts the data or fills it up with zeros: 128 F32 values are 512 bytes, so 500 drops the
        // last 12 and 520 adds 8 zeros.
        if (r.data_bytes >= 0) data.resize(static_cast<size_t>(r.data_bytes), '\0');
        s += data;
    }
    return s + f.trailer;
}

// A path that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false.
bool write_bin(const BinFile & file, const std::string & path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = bin_bytes(file);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace {

MODELWRITER_PROFILE("silero_vad", "Voice-activity model (tiny; --real-size: the standard geometry)",
                    plan_or_real(build, standard_plan));

}  // namespace

}  // namespace modelwriter::silero_vad
