// Writers of small model files for tests and benchmarks: GGUF files with
// chosen keys and tensors (chosen or random weights), and legacy whisper
// .bin files. Family profiles (profiles/<family>.cpp) describe the keys and
// tensors one model family reads and register themselves with
// MODELWRITER_PROFILE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"

namespace modelwriter {

// One tensor: values are given as floats (converted to the tensor's type) or
// drawn at random (uniform in [-scale, scale]) when `values` is empty.
struct TensorSpec {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne; // ne[0] fastest, 1 to 4 values
    std::vector<float> values;
    float scale = 0.1f;
};

// Builds one GGUF file in memory.
class GgufBuilder {
public:
    explicit GgufBuilder(uint64_t seed = 1);
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder &) = delete;
    GgufBuilder & operator=(const GgufBuilder &) = delete;

    GgufBuilder & str(const std::string & key, const std::string & value);
    GgufBuilder & u32(const std::string & key, uint32_t value);
    GgufBuilder & i32(const std::string & key, int32_t value);
    GgufBuilder & f32(const std::string & key, float value);
    GgufBuilder & boolean(const std::string & key, bool value);
    GgufBuilder & strings(const std::string & key, const std::vector<std::string> & values);
    GgufBuilder & i32s(const std::string & key, const std::vector<int32_t> & values);
    GgufBuilder & f32s(const std::string & key, const std::vector<float> & values);
    GgufBuilder & remove(const std::string & key);

    // Whether values_of() keeps each tensor's values (default true). Real-size
    // files turn it off: their weights would otherwise be held twice, once as
    // floats; random tensors are then also drawn and converted in pieces.
    GgufBuilder & keep_values(bool keep);

    // Lets `edit` see every tensor spec before it is added (tests use it to
    // change a type or shape); a false answer leaves the tensor out. Null
    // removes the hook.
    GgufBuilder & edit_tensors(std::function<bool(TensorSpec &)> edit);

    // Adds a tensor; its data is converted or drawn now.
    GgufBuilder & tensor(const TensorSpec & spec);
    GgufBuilder & tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                         std::vector<float> values = {});

    // Writes the file; false on failure.
    bool write(const std::string & path) const;

    // Writes the file with tensor data aligned to `alignment` bytes (a power
    // of two; recorded as "general.alignment"), which ggml's own writer does
    // not offer. Tests use it for tensors that sit misaligned in a file.
    bool write_aligned(const std::string & path, uint32_t alignment) const;

    // The values a tensor was written with (after the type's rounding), for
    // reference computations in tests; empty for an unknown name.
    std::vector<float> values_of(const std::string & name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A legacy whisper .bin file; fields are written exactly as set, so tests can
// produce damaged files too.
struct WhisperBinSpec {
    uint32_t magic = 0x67676D6C;
    int32_t n_vocab = 51864;
    int32_t n_audio_ctx = 4;
    int32_t n_audio_state = 8;
    int32_t n_audio_head = 2;
    int32_t n_audio_layer = 1;
    int32_t n_text_ctx = 4;
    int32_t n_text_state = 8;
    int32_t n_text_head = 2;
    int32_t n_text_layer = 1;
    int32_t n_mels = 80;
    int32_t ftype = 0;
    int32_t filter_n_mel = 80;
    int32_t filter_n_fft = 201;
    std::vector<float> filters; // empty: n_mel x n_fft zeros
    std::vector<std::string> vocab = {"a", "b"};
    int32_t vocab_count = -1; // -1: vocab.size()

    struct Tensor {
        std::string name;
        int32_t ttype = 0;
        std::vector<int32_t> ne;
        std::vector<uint8_t> payload; // empty: zeros of the computed size
        int64_t payload_bytes = -1;   // -1: the computed size
    };
    std::vector<Tensor> tensors;
};

bool write_whisper_bin(const WhisperBinSpec & spec, const std::string & path);

// Computed payload size of a tensor of that type and shape (0 when invalid).
uint64_t tensor_bytes(ggml_type type, const std::vector<int64_t> & ne);

// ---- family profiles

struct ProfileOptions {
    uint64_t seed = 1;
    bool real_size = false; // real dimensions (benchmarks) instead of tiny ones
};

struct Profile {
    std::string name;
    std::string description;
    std::function<void(GgufBuilder &, const ProfileOptions &)> build;
    // Optional: writes the file itself (formats other than GGUF, such as
    // legacy .bin files); `build` is then not used.
    std::function<bool(const std::string & path, const ProfileOptions &)> write_file = {};
};

void register_profile(Profile profile);
const Profile * find_profile(const std::string & name);
std::vector<std::string> profile_names();

// Builds the profile and writes it; false when the profile is unknown or the
// write fails.
bool write_profile(const std::string & name, const std::string & path, const ProfileOptions & options = {});

struct ProfileRegistrar {
    explicit ProfileRegistrar(Profile p) { register_profile(std::move(p)); }
};

#define MODELWRITER_CONCAT2(a, b) a##b
#define MODELWRITER_CONCAT(a, b) MODELWRITER_CONCAT2(a, b)
// Registers a profile at start-up: MODELWRITER_PROFILE("name", "what", [](GgufBuilder & b, const ProfileOptions & o) {...});
#define MODELWRITER_PROFILE(name, description, ...)                                                            \
    static ::modelwriter::ProfileRegistrar MODELWRITER_CONCAT(modelwriter_profile_, __LINE__)(                \
        ::modelwriter::Profile{name, description, __VA_ARGS__})

}  // namespace modelwriter
