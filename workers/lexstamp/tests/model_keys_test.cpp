// The model's key readers and tables, and the CPU repack load with its
// fallbacks.
#include <gtest/gtest.h>

#include <cstring>

#include "core/gguf_loader.h"
#include "env_guard.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/keys.h"
#include "model/load.h"
#include "model_fixture.h"

namespace {

using namespace lexstamp_test;

// These tests write small GGUF files into a temporary folder, read them back through the key
// readers or the weight loaders, and check the results. For keys, a callback fills an empty
// gguf_context, write_gguf saves it, and Metadata holds the reopened file while the readers run.
// For weights, RepackLoads writes one matrix and one vector, loads them with repacking allowed or
// switched off through BRENVOX_GGUF_REPACK, and compares buffers, log lines and matrix products.
// Each successful WeightLoad is released with free_weights while the CPU back end that loaded it
// is still alive.
fs::path write_gguf(const TempDir & dir, const std::string & name, const std::function<void(gguf_context *)> & fill) {
    gguf_context * g = gguf_init_empty();
    fill(g);
    const fs::path path = dir / name;
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    return path;
}

// Owns the opened context until the end of the scope. Pass m.g to the readers and don't copy the
// object: both copies would free the same context.
struct Metadata {
    explicit Metadata(const fs::path & p) : g(core_gguf::open_metadata(p.c_str())) {}
    ~Metadata() { core_gguf::free_metadata(g); }
    gguf_context * g;
};

// The file holds one unrelated key, so each model key the reader looks for is absent.
TEST(ModelKeys, AbsentKeysKeepTheDefaults) {
    TempDir dir;
    Metadata m(write_gguf(dir, "empty.gguf", [](gguf_context * g) { gguf_set_val_str(g, "general.architecture", "x"); }));
    cohere_v2_hparams read;
    cohere_v2_read_hparams(m.g, read);
    const cohere_v2_hparams defaults;
    // Comparing bytes covers every field at once, including fields added later. This needs a
    // struct of plain values: a std::string member would compare by address.
    EXPECT_EQ(std::memcmp(&read, &defaults, sizeof read), 0);
    // The comparison above would still pass if a default itself changed, so a few defaults are
    // pinned by value.
    EXPECT_EQ(read.enc_n_layers, 24u);
    EXPECT_EQ(read.dec_start_token_id, 13764u);
    EXPECT_FLOAT_EQ(read.wb_penalty, 0.05f);
}

TEST(ModelKeys, TypeCoercions) {
    TempDir dir;
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> fill;
        // Expected layer count. 6 and 12 are the stored integers converted; 24 is the default,
        // which shows that a float or a string is ignored and not converted, even when it reads as
        // 3.
        uint32_t layers;
    } cases[] = {
        {"UINT8", [](gguf_context * g) { gguf_set_val_u8(g, "cohere_transcribe_v2.encoder.n_layers", 6); }, 6},
        {"INT64", [](gguf_context * g) { gguf_set_val_i64(g, "cohere_transcribe_v2.encoder.n_layers", 12); }, 12},
        {"FLOAT32", [](gguf_context * g) { gguf_set_val_f32(g, "cohere_transcribe_v2.encoder.n_layers", 3.0f); }, 24},
        {"STRING", [](gguf_context * g) { gguf_set_val_str(g, "cohere_transcribe_v2.encoder.n_layers", "3"); }, 24},
    };
    for (const auto & c : cases) {
        Metadata m(write_gguf(dir, std::string(c.what) + ".gguf", c.fill));
        // Fresh for each case, so a refused value shows up as the default and not as the previous
        // case's number.
        cohere_v2_hparams hp;
        cohere_v2_read_hparams(m.g, hp);
        EXPECT_EQ(hp.enc_n_layers, c.layers) << c.what;
    }
    // A double is accepted for a float setting and narrowed: 0.1 rounds to the same float as the
    // literal 0.1f, so exact equality holds.
    Metadata m(write_gguf(dir, "f64.gguf", [](gguf_context * g) { gguf_set_val_f64(g, "cohere_transcribe_v2.wb.penalty", 0.1); }));
    cohere_v2_hparams hp;
    cohere_v2_read_hparams(m.g, hp);
    EXPECT_EQ(hp.wb_penalty, 0.1f);
}

TEST(ModelKeys, IntegerListsAndCharacterMaps) {
    TempDir dir;
    Metadata m(write_gguf(dir, "lists.gguf", [](gguf_context * g) {
        // The top value tells widening from reinterpretation: as unsigned it becomes 4294967295,
        // while a signed read would give -1.
        const uint32_t u[] = {1, 0xFFFFFFFFu};
        gguf_set_arr_data(g, "u32", GGUF_TYPE_UINT32, u, 2);
        const int32_t i[] = {-1, 5};
        gguf_set_arr_data(g, "i32", GGUF_TYPE_INT32, i, 2);
        const int64_t l[] = {-7};
        gguf_set_arr_data(g, "i64", GGUF_TYPE_INT64, l, 1);
        const float f[] = {1.0f};
        gguf_set_arr_data(g, "f32", GGUF_TYPE_FLOAT32, f, 1);
        const int16_t s[] = {1};
        gguf_set_arr_data(g, "i16", GGUF_TYPE_INT16, s, 1);
        gguf_set_val_i32(g, "scalar", 4);
        // Five code points meet three texts, so pairing stops at the shorter list: 0x43 and 0x44
        // get no entry.
        const int32_t cps[] = {0x41, 0x42, 0x41, 0x43, 0x44};
        gguf_set_arr_data(g, "cohere_transcribe_v2.cp", GGUF_TYPE_INT32, cps, 5);
        const char * to[] = {"a", "b", "z"};
        gguf_set_arr_str(g, "cohere_transcribe_v2.to", to, 3);
    }));
    EXPECT_EQ(cohere_v2_kv_int_list(m.g, "u32"), (std::vector<int64_t>{1, 4294967295}));
    EXPECT_EQ(cohere_v2_kv_int_list(m.g, "i32"), (std::vector<int64_t>{-1, 5}));
    EXPECT_EQ(cohere_v2_kv_int_list(m.g, "i64"), (std::vector<int64_t>{-7}));
    // A wrong element type, a scalar and a missing key all give the same empty list, so a caller
    // can't tell them apart.
    for (const char * refused : {"f32", "i16", "scalar", "missing"}) EXPECT_TRUE(cohere_v2_kv_int_list(m.g, refused).empty()) << refused;
    std::unordered_map<uint32_t, std::string> map;
    // The map loader takes names without the "cohere_transcribe_v2." prefix, unlike the list
    // reader above, which takes the full key.
    cohere_v2_load_char_map(m.g, "cp", "to", map);
    EXPECT_EQ(map.size(), 2u);  // three pairs; the repeated 0x41 keeps its first text
    EXPECT_EQ(map.at(0x41), "a");
    EXPECT_EQ(map.at(0x42), "b");
    // A missing list leaves the map as it was; it is not cleared.
    cohere_v2_load_char_map(m.g, "none", "to", map);
    EXPECT_EQ(map.size(), 2u);
}

TEST(ModelKeys, RepackFilter) {
    struct Case {
        const char * name;
        bool want;
    } cases[] = {
        {"enc.blk.3.attn.qkv.weight", true},  {"dec.blk.0.cross_k.weight", true}, {"enc.pre.out.weight", true},
        {"enc.bridge.weight", true},          {"enc.blk.3.attn.qkv.bias", false}, {"enc.pre.conv.weight", false},
        {".ff1.up.weight", false},            {"dec.blk.1.ffn_gate_up.weight", true}, {"enc.blk.0.conv.dw.weight", false},
        {"dec.emb.weight", false},
    };
    for (const auto & c : cases) EXPECT_EQ(cohere_v2_repack_filter(c.name, nullptr), c.want) << c.name;
}

// A matrix weight of a type the repack buffer takes (Q4_0, rows a multiple
// of 8), one it does not take (F32), and a plain vector.
class RepackLoads : public ::testing::Test {
protected:
    void SetUp() override {
        cpu.reset(ggml_backend_cpu_init());
        x = random_floats(64, 1.0f, 5);
    }
    // The first dimension is the row length, so the matrix has 16 rows of 64 values. Fixed seeds
    // give the same numbers on every call, which makes products from separate loads comparable.
    fs::path file(ggml_type matrix, const std::string & name) {
        modelwriter::GgufBuilder b;
        b.tensor("dec.blk.0.attn_q.weight", matrix, {64, 16}, random_floats(64 * 16, 1.0f, 4));
        b.tensor("dec.blk.0.attn_norm.weight", GGML_TYPE_F32, {64}, random_floats(64, 1.0f, 6));
        const fs::path path = dir / name;
        EXPECT_TRUE(b.write(path.string()));
        return path;
    }
    // weight · x computed on the CPU back end.
    std::vector<float> product(ggml_tensor * w) {
        // The last argument turns off data allocation: this context holds only tensor headers and
        // the graph, and the graph allocator supplies the memory.
        ggml_init_params p = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * g = ggml_init(p);
        ggml_tensor * in = ggml_new_tensor_1d(g, GGML_TYPE_F32, 64);
        ggml_set_input(in);
        ggml_tensor * y = ggml_mul_mat(g, w, in);
        ggml_cgraph * gf = ggml_new_graph(g);
        ggml_build_forward_expand(gf, y);
        // Only the input and the result are placed here. The weight already has its buffer from
        // the load and stays there, so the multiplication runs on the layout under test.
        ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        EXPECT_TRUE(ggml_gallocr_alloc_graph(a, gf));
        // Must follow the allocation, since the input has no memory before it.
        ggml_backend_tensor_set(in, x.data(), 0, 64 * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu.get(), gf), GGML_STATUS_SUCCESS);
        std::vector<float> out(16);
        ggml_backend_tensor_get(y, out.data(), 0, 16 * sizeof(float));
        // The allocator owns the memory of the result, so it goes only after the values are copied
        // out.
        ggml_gallocr_free(a);
        ggml_free(g);
        return out;
    }

    TempDir dir;
    struct BackendDeleter {
        void operator()(ggml_backend * b) const { ggml_backend_free(b); }
    };
    std::unique_ptr<ggml_backend, BackendDeleter> cpu;
    std::vector<float> x;
};

TEST_F(RepackLoads, AcceptedMatricesGoToTheRepackBuffer) {
    // Repacked layouts depend on the processor's features; without one the assertions below can't
    // hold.
    if (!core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 64, 16)) GTEST_SKIP() << "this CPU has no repacked Q4_0 layout";
    EXPECT_FALSE(core_gguf::repack_buft_accepts(GGML_TYPE_F32, 64, 16));
    EXPECT_FALSE(core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 0, 16));
    const fs::path path = file(GGML_TYPE_Q4_0, "q4.gguf");
    core_gguf::WeightLoad packed, plain;
    // Starts at -1 so that a loader that never sets the count is noticed.
    int repacked = -1;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(core_gguf::load_weights_repack(path.c_str(), cpu.get(), cohere_v2_repack_filter, nullptr, "cohere_v2", packed, &repacked));
    // Both sizes round down to 0 MiB: the matrix takes 32 blocks of 18 bytes, 576 in all, and the
    // vector 256 bytes. The tensor counts carry the check.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "cohere_v2: extra buffer type 'CPU_REPACK': 0 MiB (1 tensors) repacked, 0 MiB (1 tensors) default"),
              std::string::npos);
    EXPECT_EQ(repacked, 1);
    EXPECT_STREQ(ggml_backend_buffer_name(packed.buf), "CPU_REPACK");
    // The vector stays in the default layout, so the load needs a second buffer beside the
    // repacked one.
    ASSERT_TRUE(packed.buf2);
    {
        EnvGuard off("BRENVOX_GGUF_REPACK", "0");
        ASSERT_TRUE(core_gguf::load_weights_repack(path.c_str(), cpu.get(), cohere_v2_repack_filter, nullptr, "cohere_v2", plain, &repacked));
        EXPECT_EQ(repacked, 0);
    }
    // The repacked layout computes the same product (to the rounding of its
    // own summation order).
    const auto a = product(packed.tensors["dec.blk.0.attn_q.weight"]);
    const auto b = product(plain.tensors["dec.blk.0.attn_q.weight"]);
    // For an expected value of 2 the allowed difference is 1e-4 + 2 · 1e-4 = 3e-4.
    EXPECT_LE(worst_ratio(a, b, 1e-4, 1e-4), 1.0);
    core_gguf::free_weights(packed);
    core_gguf::free_weights(plain);
}

TEST_F(RepackLoads, SwitchAndRefusalFallBackToThePlainLoad) {
    struct Case {
        const char * what;
        ggml_type matrix;
        const char * sw;
        // Whether the case should repack on a processor that can; "Nope" counts as no, and an
        // empty value leaves repacking on.
        bool repacks;
    } cases[] = {
        {"nothing accepted", GGML_TYPE_F32, nullptr, false},
        {"switch no", GGML_TYPE_Q4_0, "no", false},
        {"switch N", GGML_TYPE_Q4_0, "Nope", false},
        {"switch 0", GGML_TYPE_Q4_0, "0", false},
        {"switch yes", GGML_TYPE_Q4_0, "yes", true},
        {"switch empty", GGML_TYPE_Q4_0, "", true},
    };
    // Without a repacked layout every case is expected to take the plain load, so the test is
    // useful on either kind of machine.
    const bool q4_repacks = core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 64, 16);
    for (const auto & c : cases) {
        EnvGuard sw("BRENVOX_GGUF_REPACK", c.sw);
        const fs::path path = file(c.matrix, std::string(c.what) + ".gguf");
        core_gguf::WeightLoad load;
        int repacked = -1;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(core_gguf::load_weights_repack(path.c_str(), cpu.get(), cohere_v2_repack_filter, nullptr, "cohere_v2", load, &repacked));
        const std::string log = testing::internal::GetCapturedStderr();
        const bool want = c.repacks && q4_repacks;
        EXPECT_EQ(repacked, want ? 1 : 0) << c.what;
        EXPECT_EQ(log.find("extra buffer type") != std::string::npos, want) << c.what;
        if (!want) {
            // The plain load uses the file mapping as its buffer.
            EXPECT_STREQ(ggml_backend_buffer_name(load.buf), "CPU_Mapped") << c.what;
            // The filter adapter marks the matrix and the plain weight.
            EXPECT_EQ(load.tensors["dec.blk.0.attn_q.weight"]->flags & 0x60, core_gguf::kMatrixWeightMark) << c.what;
            // The mask keeps the two mark bits, so other tensor flags can't disturb the
            // comparison.
            EXPECT_EQ(load.tensors["dec.blk.0.attn_norm.weight"]->flags & 0x60, core_gguf::kWeightMark) << c.what;
        }
        core_gguf::free_weights(load);
    }
    core_gguf::WeightLoad load;
    testing::internal::CaptureStderr();
    // The back end is checked before the file: "x" names no model, yet the only message is about
    // the back end. The count pointer may be null.
    EXPECT_FALSE(core_gguf::load_weights_repack("x", nullptr, cohere_v2_repack_filter, nullptr, "cohere_v2", load, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cohere_v2: load_weights_repack requires a backend\n");
}

TEST(ModelKeys, ReadFloatsConvertsStoredTypes) {
    TempDir dir;
    modelwriter::GgufBuilder b;
    // Each value is exact in half precision, so the conversion back to float can be compared
    // without a tolerance.
    b.tensor("h", GGML_TYPE_F16, {5}, {0.5f, -1.0f, 2.0f, 0.25f, 3.0f});
    ASSERT_TRUE(b.write((dir / "h.gguf").string()));
    struct BackendDeleter {
        void operator()(ggml_backend * p) const { ggml_backend_free(p); }
    };
    std::unique_ptr<ggml_backend, BackendDeleter> cpu(ggml_backend_cpu_init());
    core_gguf::WeightLoad load;
    ASSERT_TRUE(core_gguf::load_weights((dir / "h.gguf").c_str(), cpu.get(), "t", load));
    EXPECT_EQ(cohere_v2_read_floats(load.tensors["h"]), (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f, 3.0f}));
    core_gguf::free_weights(load);
}

}  // namespace
