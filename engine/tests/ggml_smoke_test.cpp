// The tensor library links and computes on the CPU back end, and its GGUF
// writer and reader agree on a small file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

// Two end-to-end checks of the tensor library. The first builds a matrix product in a context that
// holds only headers, lets the CPU back end allocate the data, then fills the inputs, computes and
// reads the result back. The second writes two keys and one tensor to a temporary file and reads
// them into fresh contexts. In both, the order is fixed: describe, allocate, fill, then compute or
// write.
TEST(GgmlSmoke, MatMulOnCpuBackend) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);

    // The last field is no_alloc: ctx holds headers only, so its size counts overhead for eight
    // tensors and one graph, and no room for data.
    ggml_init_params ip = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    // a: 3x2 (ne0 = 3 columns, ne1 = 2 rows), b: 3x4 -> mul_mat(a, b): 2x4
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4);
    ggml_tensor * c = ggml_mul_mat(ctx, a, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, c);

    // Has to follow the creation of a, b and c, since it allocates the tensors ctx holds by now;
    // before it they have no data to set.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    const float av[6] = {1, 2, 3, 4, 5, 6};
    const float bv[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    ggml_backend_tensor_set(a, av, 0, sizeof av);
    ggml_backend_tensor_set(b, bv, 0, sizeof bv);
    ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);

    std::vector<float> out(8);
    ggml_backend_tensor_get(c, out.data(), 0, out.size() * sizeof(float));
    // Each output row j holds dot(a_row_i, b_row_j) for i = 0, 1.
    const float want[8] = {1, 4, 2, 5, 3, 6, 6, 15};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], want[i]) << i;

    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

TEST(GgmlSmoke, GgufWriteAndReadBack) {
    const auto path = std::filesystem::temp_directory_path() / "ossler_gguf_smoke.gguf";

    // no_alloc is false here, so the tensor's 16 bytes of data live in the context; the extra 64
    // bytes make room for them.
    ggml_init_params ip = {ggml_tensor_overhead() * 2 + 64, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(t, "w");
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(t, i, 0.5f * i);

    gguf_context * out = gguf_init_empty();
    gguf_set_val_str(out, "general.architecture", "smoke");
    gguf_set_val_u32(out, "smoke.layers", 3);
    // The writer keeps a pointer to the tensor's data, so ctx is freed only after the file is
    // written.
    gguf_add_tensor(out, t);
    ASSERT_TRUE(gguf_write_to_file(out, path.c_str(), false));
    gguf_free(out);
    ggml_free(ctx);

    ggml_context * data = nullptr;
    // With &data given and no_alloc false, the reader creates a second context with the tensors
    // and their data, which is freed apart from in.
    gguf_init_params gp = {false, &data};
    gguf_context * in = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(gguf_get_val_str(in, gguf_find_key(in, "general.architecture")), "smoke");
    EXPECT_EQ(gguf_get_val_u32(in, gguf_find_key(in, "smoke.layers")), 3u);
    ggml_tensor * back = ggml_get_tensor(data, "w");
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ggml_get_f32_1d(back, i), 0.5f * i);
    gguf_free(in);
    ggml_free(data);
    std::filesystem::remove(path);
}

}  // namespace
