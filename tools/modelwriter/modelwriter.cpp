/*
 * Builds small or full-size model files from metadata, tensor descriptions and seeded random
 * numbers. GgufBuilder collects keys and tensors in a gguf context, with the tensor data held in
 * ggml contexts that live as long as the builder, and then writes them through the gguf library or
 * through its own writer for a chosen alignment. A separate function writes the whisper binary
 * layout directly from a spec. A locked registry maps names to profiles, and write_profile either
 * hands over to the profile's own file writer or lets it fill a builder and saves the result.
 * Settings that affect tensors must precede the tensors they are meant for.
 */
#include "modelwriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "gguf.h"

namespace modelwriter {

// Elements divided by the block size, times the bytes per block. F16 with shape {3, 4} gives 12 /
// 1 * 2 = 24; Q4_0, with 18 bytes per 32 elements, gives 72 for {64, 2}. The result is 0 for a
// shape that cannot be stored as well as for one with no elements.
uint64_t tensor_bytes(ggml_type type, const std::vector<int64_t> & ne) {
    const int64_t block = ggml_blck_size(type);
    const size_t tsize = ggml_type_size(type);
    if (block <= 0 || tsize == 0 || ne.empty() || ne.size() > 4) return 0;
    uint64_t n = 1;
    for (int64_t v : ne) {
        if (v < 0) return 0;
        n *= static_cast<uint64_t>(v);
    }
    if (n % static_cast<uint64_t>(block) != 0) return 0;
    return n / static_cast<uint64_t>(block) * tsize;
}

// The gguf context refers to tensor data that lies in contexts, so those may not be freed before
// the last write. values holds numbers by tensor name for values_of, and edit is empty unless a
// hook has been set.
struct GgufBuilder::Impl {
    std::mt19937_64 rng;
    gguf_context * gguf = nullptr;
    std::vector<ggml_context *> contexts; // one per tensor, alive until destruction
    std::map<std::string, std::vector<float>> values;
    bool keep = true;
    std::function<bool(TensorSpec &)> edit;
};

// All random tensors draw from this one generator, so contents depend on the seed and on the order
// of the tensor calls. Inserting a random tensor changes those after it.
GgufBuilder::GgufBuilder(uint64_t seed) : impl_(std::make_unique<Impl>()) {
    impl_->rng.seed(seed);
    impl_->gguf = gguf_init_empty();
}

GgufBuilder::~GgufBuilder() {
    gguf_free(impl_->gguf);
    for (ggml_context * c : impl_->contexts) ggml_free(c);
}

// The setters return the builder so that calls can be chained. Setting a key again replaces its
// earlier value.
GgufBuilder & GgufBuilder::str(const std::string & k, const std::string & v) {
    gguf_set_val_str(impl_->gguf, k.c_str(), v.c_str());
    return *this;
}
GgufBuilder & GgufBuilder::u32(const std::string & k, uint32_t v) {
    gguf_set_val_u32(impl_->gguf, k.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::i32(const std::string & k, int32_t v) {
    gguf_set_val_i32(impl_->gguf, k.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::f32(const std::string & k, float v) {
    gguf_set_val_f32(impl_->gguf, k.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::boolean(const std::string & k, bool v) {
    gguf_set_val_bool(impl_->gguf, k.c_str(), v);
    return *this;
}
GgufBuilder & GgufBuilder::strings(const std::string & k, const std::vector<std::string> & v) {
    std::vector<const char *> p;
    // These pointers borrow from v and are needed only during the call, because gguf copies the
    // strings.
    for (const auto & s : v) p.push_back(s.c_str());
    gguf_set_arr_str(impl_->gguf, k.c_str(), p.data(), p.size());
    return *this;
}
GgufBuilder & GgufBuilder::i32s(const std::string & k, const std::vector<int32_t> & v) {
    // The last argument counts elements, not bytes.
    gguf_set_arr_data(impl_->gguf, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}
GgufBuilder & GgufBuilder::f32s(const std::string & k, const std::vector<float> & v) {
    gguf_set_arr_data(impl_->gguf, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}
GgufBuilder & GgufBuilder::remove(const std::string & k) {
    // Removing a key that is not there does nothing.
    gguf_remove_key(impl_->gguf, k.c_str());
    return *this;
}

GgufBuilder & GgufBuilder::tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                                  std::vector<float> values) {
    TensorSpec s;
    s.name = name;
    s.type = type;
    s.ne = std::move(ne);
    s.values = std::move(values);
    // Going through the other overload keeps the edit hook and the keep setting in force for this
    // form too.
    return tensor(s);
}

GgufBuilder & GgufBuilder::keep_values(bool keep) {
    // Affects only tensors added after this call; values already kept stay available.
    impl_->keep = keep;
    return *this;
}

namespace {

// Converts n floats into `type` at element offset `at` of `dst` (whole rows of
// `row` elements for block types).
void convert(ggml_type type, const float * v, void * dst, int64_t at, int64_t n, int64_t row) {
    if (type == GGML_TYPE_F32) {
        std::memcpy(static_cast<float *>(dst) + at, v, static_cast<size_t>(n) * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v, static_cast<ggml_fp16_t *>(dst) + at, n);
    } else if (type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(v, static_cast<ggml_bf16_t *>(dst) + at, n);
    } else if (type == GGML_TYPE_I32) {
        for (int64_t i = 0; i < n; ++i) static_cast<int32_t *>(dst)[at + i] = static_cast<int32_t>(v[i]);
    } else {
        // Block types: whole rows, placed at their row's bytes.
        char * out = static_cast<char *>(dst) + static_cast<size_t>(at / row) * ggml_row_size(type, row);
        // The start argument is 0 because v and out both already point at this piece. The null is
        // the importance matrix, so types that require one cannot be written here.
        ggml_quantize_chunk(type, v, out, 0, n / row, row, nullptr);
    }
}

// A tensor of the described type, shape `ne` and name in a context of its own,
// which `contexts` keeps until the builder goes; its data is still to fill.
ggml_tensor * new_tensor(std::vector<ggml_context *> & contexts, const TensorSpec & spec, const int64_t ne[4]) {
    const size_t bytes = tensor_bytes(spec.type, spec.ne);
    // Room for one tensor header and its data, plus 64 bytes to spare for alignment. The false
    // leaves allocation on, so t->data is usable at once.
    ggml_init_params ip = {ggml_tensor_overhead() + bytes + 64, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    contexts.push_back(ctx);
    ggml_tensor * t = ggml_new_tensor(ctx, spec.type, static_cast<int>(std::max<size_t>(spec.ne.size(), 1)), ne);
    ggml_set_name(t, spec.name.c_str());
    return t;
}

}  // namespace

GgufBuilder & GgufBuilder::edit_tensors(std::function<bool(TensorSpec &)> edit) {
    // There is one hook at a time; a later call replaces it.
    impl_->edit = std::move(edit);
    return *this;
}

GgufBuilder & GgufBuilder::tensor(const TensorSpec & original) {
    TensorSpec edited;
    if (impl_->edit) {
        // The hook works on a copy, so it may change name, type, shape or values without touching
        // the caller's spec.
        edited = original;
        // A dropped tensor leaves before anything is drawn, so it uses up no random numbers.
        if (!impl_->edit(edited)) return *this;
    }
    const TensorSpec & spec = impl_->edit ? edited : original;
    // Unused dimensions stay 1, so that products over all four give the right count.
    int64_t ne[4] = {1, 1, 1, 1};
    int64_t n = 1;
    for (size_t i = 0; i < spec.ne.size() && i < 4; ++i) {
        ne[i] = spec.ne[i];
        n *= spec.ne[i];
    }
    if (!impl_->keep && spec.values.empty()) {
        // Drawn and converted a few rows at a time; nothing kept.
        ggml_tensor * t = new_tensor(impl_->contexts, spec, ne);
        // A piece is about 2^20 elements but always whole rows, as block types need. Rows of 4096
        // give 256 per piece; a row longer than 2^20 goes alone.
        const int64_t rows_per_piece = std::max<int64_t>(1, (int64_t{1} << 20) / ne[0]);
        std::uniform_real_distribution<float> d(-spec.scale, spec.scale);
        std::vector<float> piece;
        for (int64_t r = 0; r < n / ne[0]; r += rows_per_piece) {
            // The last piece takes what is left: 600 rows at 256 per piece go as 256, 256 and 88.
            const int64_t rows = std::min(rows_per_piece, n / ne[0] - r);
            piece.resize(static_cast<size_t>(rows * ne[0]));
            // Elements are drawn in the same order as in the kept path below, so turning keeping
            // off does not change the sequence of numbers.
            for (float & x : piece) x = d(impl_->rng);
            convert(spec.type, piece.data(), t->data, r * ne[0], rows * ne[0], ne[0]);
        }
        gguf_add_tensor(impl_->gguf, t);
        return *this;
    }
    std::vector<float> v = spec.values;
    if (v.empty()) {
        std::uniform_real_distribution<float> d(-spec.scale, spec.scale);
        v.resize(static_cast<size_t>(n));
        for (float & x : v) x = d(impl_->rng);
    }
    // Given values that are too few are filled up with zeros, and surplus ones are cut off, so the
    // conversions below can read n elements.
    v.resize(static_cast<size_t>(n), 0.0f);

    const size_t bytes = tensor_bytes(spec.type, spec.ne);
    ggml_tensor * t = new_tensor(impl_->contexts, spec, ne);

    // For the float and block types this receives the numbers decoded back from storage, so
    // values_of shows the loss from F16 or quantization instead of the input.
    std::vector<float> rounded(v.size());
    if (spec.type == GGML_TYPE_F32) {
        std::memcpy(t->data, v.data(), bytes);
        rounded = v;
    } else if (spec.type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), n);
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(t->data), rounded.data(), n);
    } else if (spec.type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(v.data(), static_cast<ggml_bf16_t *>(t->data), n);
        ggml_bf16_to_fp32_row(static_cast<const ggml_bf16_t *>(t->data), rounded.data(), n);
    } else if (spec.type == GGML_TYPE_I32) {
        for (int64_t i = 0; i < n; ++i) static_cast<int32_t *>(t->data)[i] = static_cast<int32_t>(v[i]);
        rounded = v;
    } else {
        ggml_quantize_chunk(spec.type, v.data(), t->data, 0, ne[1] * ne[2] * ne[3], ne[0], nullptr);
        const auto * traits = ggml_get_type_traits(spec.type);
        if (traits && traits->to_float) traits->to_float(t->data, rounded.data(), n);
    }
    // Stored under the name after editing, so values_of must be asked for that one.
    if (impl_->keep) impl_->values[spec.name] = std::move(rounded);
    // Tensor names must be unique, as gguf aborts on a name it already has.
    gguf_add_tensor(impl_->gguf, t);
    return *this;
}

bool GgufBuilder::write(const std::string & path) const {
    // The false asks for the whole file; true would write the metadata without tensor data.
    return gguf_write_to_file(impl_->gguf, path.c_str(), false);
}

namespace {

class Out {
public:
    void raw(const void * p, size_t n) { bytes.append(static_cast<const char *>(p), n); }
    // Appends the value's bytes in the host's order. Callers name T explicitly because the file
    // format fixes each field's width.
    template <typename T>
    void put(T v) {
        raw(&v, sizeof v);
    }
    void str(const std::string & s) {
        // Strings carry a 64-bit length in front and no terminator.
        put<uint64_t>(s.size());
        raw(s.data(), s.size());
    }
    void pad(size_t alignment) {
        while (bytes.size() % alignment) bytes.push_back('\0');
    }
    std::string bytes;
};

size_t scalar_size(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        // Strings and arrays have no fixed size; write_aligned handles both before it asks for
        // one.
        default: return 0;
    }
}

}  // namespace

bool GgufBuilder::write_aligned(const std::string & path, uint32_t alignment) const {
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
    // is refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
    gguf_context * g = impl_->gguf;
    // Must come before the keys are counted, since it may add one. The key stays in the builder
    // after the call, although the method is const.
    gguf_set_val_u32(g, GGUF_KEY_GENERAL_ALIGNMENT, alignment);
    Out o;
    o.raw("GGUF", 4);
    o.put<uint32_t>(3);
    const int64_t n_tensors = gguf_get_n_tensors(g);
    const int64_t n_kv = gguf_get_n_kv(g);
    o.put<int64_t>(n_tensors);
    o.put<int64_t>(n_kv);
    for (int64_t i = 0; i < n_kv; ++i) {
        o.str(gguf_get_key(g, i));
        const gguf_type t = gguf_get_kv_type(g, i);
        o.put<uint32_t>(t);
        if (t == GGUF_TYPE_STRING) {
            o.str(gguf_get_val_str(g, i));
        } else if (t == GGUF_TYPE_ARRAY) {
            const gguf_type at = gguf_get_arr_type(g, i);
            const size_t n = gguf_get_arr_n(g, i);
            o.put<uint32_t>(at);
            o.put<uint64_t>(n);
            if (at == GGUF_TYPE_STRING) {
                // String arrays are not one flat block of bytes, so each element is written with
                // its own length.
                for (size_t k = 0; k < n; ++k) o.str(gguf_get_arr_str(g, i, k));
            } else {
                o.raw(gguf_get_arr_data(g, i), n * scalar_size(at));
            }
        } else {
            o.raw(gguf_get_val_data(g, i), scalar_size(t));
        }
    }
    // Offsets packed at the requested alignment.
    std::vector<uint64_t> offsets;
    // Offsets count from the start of the data section, not of the file.
    uint64_t at = 0;
    std::vector<ggml_tensor *> tensors;
    for (int64_t i = 0; i < n_tensors; ++i) {
        ggml_tensor * t = nullptr;
        const char * name = gguf_get_tensor_name(g, i);
        // Each context holds a single tensor, so the one with this name is found by asking them in
        // turn.
        for (ggml_context * c : impl_->contexts) {
            if ((t = ggml_get_tensor(c, name))) break;
        }
        if (!t) return false;
        tensors.push_back(t);
        offsets.push_back(at);
        // Rounds the size up to the alignment: at 64, a tensor of 100 bytes takes 128, so the next
        // offset is 128.
        at += (ggml_nbytes(t) + alignment - 1) / alignment * alignment;
    }
    for (int64_t i = 0; i < n_tensors; ++i) {
        ggml_tensor * t = tensors[static_cast<size_t>(i)];
        o.str(ggml_get_name(t));
        // ggml_n_dims leaves out trailing dimensions of 1, so a tensor of {8, 1} is written with
        // one dimension.
        const int n_dims = ggml_n_dims(t);
        o.put<uint32_t>(static_cast<uint32_t>(n_dims));
        for (int d = 0; d < n_dims; ++d) o.put<int64_t>(t->ne[d]);
        o.put<uint32_t>(static_cast<uint32_t>(t->type));
        o.put<uint64_t>(offsets[static_cast<size_t>(i)]);
    }
    // The buffer holds the file from its first byte, so padding it also aligns the data section
    // within the file.
    o.pad(alignment);
    for (ggml_tensor * t : tensors) {
        o.raw(t->data, ggml_nbytes(t));
        // This padding must follow the same rounding as the offsets above, or they would no longer
        // point at their tensors.
        o.pad(alignment);
    }
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(o.bytes.data(), 1, o.bytes.size(), f) == o.bytes.size();
    // fclose flushes buffered bytes and can fail itself, so its result counts towards success.
    return (std::fclose(f) == 0) && ok;
}

std::vector<float> GgufBuilder::values_of(const std::string & name) const {
    auto it = impl_->values.find(name);
    // Empty for an unknown name and for tensors added while keeping was off.
    return it == impl_->values.end() ? std::vector<float>{} : it->second;
}

bool write_whisper_bin(const WhisperBinSpec & s, const std::string & path) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    // After the first failed write ok stays false and later puts write nothing. Empty data counts
    // as written without calling fwrite, as its pointer may be null.
    auto put = [&](const void * p, size_t n) { ok = ok && (n == 0 || std::fwrite(p, 1, n, f) == n); };
    auto i32 = [&](int32_t v) { put(&v, 4); };
    put(&s.magic, 4);
    for (int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                      s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels, s.ftype}) {
        i32(v);
    }
    i32(s.filter_n_mel);
    i32(s.filter_n_fft);
    std::vector<float> filters = s.filters;
    // Missing filters become zeros to match the two counts just written; 80 by 201 would give
    // 16080 floats. Filters that were given go out unchanged, whatever the counts say.
    if (filters.empty() && s.filter_n_mel > 0 && s.filter_n_fft > 0) {
        filters.assign(static_cast<size_t>(s.filter_n_mel) * static_cast<size_t>(s.filter_n_fft), 0.0f);
    }
    put(filters.data(), filters.size() * sizeof(float));
    // A negative vocab_count means the real number of words. Any other value is written as it
    // stands, so the header can be made to disagree with the list.
    i32(s.vocab_count >= 0 ? s.vocab_count : static_cast<int32_t>(s.vocab.size()));
    for (const auto & w : s.vocab) {
        const uint32_t len = static_cast<uint32_t>(w.size());
        put(&len, 4);
        put(w.data(), w.size());
    }
    for (const auto & t : s.tensors) {
        i32(static_cast<int32_t>(t.ne.size()));
        i32(static_cast<int32_t>(t.name.size()));
        i32(t.ttype);
        std::vector<int64_t> ne;
        for (int32_t v : t.ne) {
            i32(v);
            ne.push_back(v);
        }
        put(t.name.data(), t.name.size());
        int64_t bytes = t.payload_bytes;
        // A negative payload_bytes asks for the size that follows from type and shape; otherwise
        // the spec's number decides.
        if (bytes < 0) bytes = static_cast<int64_t>(tensor_bytes(static_cast<ggml_type>(t.ttype), ne));
        std::vector<uint8_t> payload = t.payload;
        // Fits the payload to that size, filling with zeros or cutting, so a spec without payload
        // yields a zeroed tensor.
        payload.resize(static_cast<size_t>(bytes), 0);
        put(payload.data(), payload.size());
    }
    // fclose stands first so that the file is closed even when an earlier write failed.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

namespace {

std::mutex & registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Profile> & registry() {
    // Built on first use, so a profile can be registered during static initialisation in whatever
    // order files are initialised. Callers must hold registry_mutex.
    static std::map<std::string, Profile> r;
    return r;
}

}  // namespace

void register_profile(Profile p) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // std::move is only a cast here; the key is taken from p.name before the assignment moves p. A
    // name registered twice keeps the later profile.
    registry()[p.name] = std::move(p);
}

const Profile * find_profile(const std::string & name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(name);
    // The pointer stays valid after the lock is released, because map entries do not move and none
    // are erased. Registering the name again changes what it points to.
    return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> profile_names() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    std::vector<std::string> names;
    // The map is ordered, so the names come out sorted.
    for (const auto & [n, p] : registry()) names.push_back(n);
    return names;
}

bool write_profile(const std::string & name, const std::string & path, const ProfileOptions & options) {
    const Profile * p = find_profile(name);
    if (!p) return false;
    // A profile's own writer takes precedence and bypasses the builder, so the seed reaches it
    // only through options. A profile without one must provide build.
    if (p->write_file) return p->write_file(path, options);
    GgufBuilder b(options.seed);
    p->build(b, options);
    return b.write(path);
}

}  // namespace modelwriter
