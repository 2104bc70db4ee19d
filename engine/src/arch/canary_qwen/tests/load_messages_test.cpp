// Every refusal of a canary_qwen file: status 4 and the family's exact
// message; what a file may leave out; the load-time fix-ups.
#include "canary_fixture.h"
#include "folded_batch_norm.h"

namespace canary_test {
namespace {

// Key prefixes, each ending in a dot so that a bare key name can be appended. Messages below spell
// the full key out, which also pins these prefixes.
const std::string E = "stt.canary_qwen.encoder.", D = "stt.canary_qwen.decoder.", P = "stt.canary_qwen.perception.";

// Each entry is a name, one edit to an otherwise valid tiny file, and the message expected. `keys`
// edits metadata; `tensors` visits the tensor specs, where returning false drops the tensor and
// true keeps it, changed or not. The numbers in the messages come from the tiny model (280
// vocabulary entries, decoder width 128 with 4 heads, encoder width 32), so changing its defaults
// means changing these texts too.
std::vector<RefusedFile> cases() {
    return {
        {"required key missing", keys([](GgufBuilder & b) { b.remove(E + "d_ff"); }),
         "canary_qwen: required KV \"stt.canary_qwen.encoder.d_ff\" missing or wrong type"},
        {"required float of another type", keys([](GgufBuilder & b) { b.u32(D + "rope_theta", 10000); }),
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"optional flag of another type", keys([](GgufBuilder & b) { b.u32(D + "tie_word_embeddings", 1); }),
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"locator missing", keys([](GgufBuilder & b) { b.remove(P + "audio_locator_id"); }),
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator of another type", keys([](GgufBuilder & b) { b.str(P + "audio_locator_id", "275"); }),
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator negative", keys([](GgufBuilder & b) { b.i32(P + "audio_locator_id", -1); }),
         "canary_qwen: audio_locator_id must be >= 0"},
        {"locator past the vocabulary", keys([](GgufBuilder & b) { b.i32(P + "audio_locator_id", 280); }),
         "canary_qwen: audio_locator_id (280) must be below vocab_size (280)"},
        {"kv heads do not divide the heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 3); }),
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        {"zero kv heads", keys([](GgufBuilder & b) { b.u32(D + "n_kv_heads", 0); }),
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
        {"heads do not span the width", keys([](GgufBuilder & b) { b.u32(D + "head_dim", 16); }),
         "canary_qwen: dec.n_heads(4) * dec.head_dim(16) != dec.hidden(128)"},
        {"projection of another width", keys([](GgufBuilder & b) { b.u32(P + "output_dim", 64); }),
         "canary_qwen: perception.output_dim(64) must equal dec.hidden(128) for direct concat into LM embedding "
         "stream"},
        {"subsampling by 4", keys([](GgufBuilder & b) { b.u32(E + "subsampling_factor", 4); }),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"80 mels", keys([](GgufBuilder & b) { b.u32("stt.frontend.num_mels", 80); }),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"encoder heads do not divide the width", keys([](GgufBuilder & b) { b.u32(E + "n_heads", 3); }),
         "canary_qwen: encoder geometry unusable (d_model 32, n_heads 3, d_ff 64, conv_kernel 5, "
         "subsampling_channels 4, n_layers 2): sizes must be positive, d_model divisible by n_heads and the kernel "
         "odd"},
        {"even depthwise kernel", keys([](GgufBuilder & b) { b.u32(E + "conv_kernel", 4); }),
         "canary_qwen: encoder geometry unusable (d_model 32, n_heads 4, d_ff 64, conv_kernel 4, "
         "subsampling_channels 4, n_layers 2): sizes must be positive, d_model divisible by n_heads and the kernel "
         "odd"},
        {"zero decoder layers", keys([](GgufBuilder & b) { b.u32(D + "n_layers", 0); }),
         "canary_qwen: decoder hparams must be positive"},
        {"tokenizer of another size", keys([](GgufBuilder & b) { b.u32(D + "vocab_size", 300); }),
         "canary_qwen: tokenizer vocab (280) != decoder vocab_size (300)"},
        {"no end token", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"chat piece missing",
         keys([](GgufBuilder & b) {
             // One piece is renamed and the count stays the same, so the vocabulary size check
             // still passes and the load gets as far as looking up the chat pieces.
             auto p = qv::pieces(qv::kTinySize);
             p[qv::kUser] = "guest";
             b.strings("tokenizer.ggml.tokens", p);
         }),
         "canary_qwen: chat-template piece \"user\" not in tokenizer"},
        {"tokenizer without merges", keys([](GgufBuilder & b) { b.remove("tokenizer.ggml.merges"); }),
         "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
        {"stored window of another length",
         keys([](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F32, {399}); }),
         "canary_qwen: tensor \"frontend.window\" has 399 elements, expected 400"},
        {"encoder tensor missing", tensors([](TensorSpec & t) { return t.name != "enc.blocks.1.conv.bn.running_var"; }),
         "canary_qwen: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"subsampling output of another width",
         tensors([](TensorSpec & t) {
             // The values are cleared because they were made for the old shape. The expected 64 is
             // 4 subsampling channels times 16 frequency bins: three convolutions of stride 2 take
             // 128 mels to 64, 32 and 16.
             if (t.name == "enc.pre_encode.out.weight") t.ne = {60, 32}, t.values.clear();
             return true;
         }),
         "canary_qwen: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=64, got 60"},
        {"position biases quantised",
         tensors([](TensorSpec & t) {
             // F16 is accepted for other encoder weights, such as the convolution kernels, but the
             // position biases must be F32.
             if (t.name == "enc.blocks.0.attn.pos_bias_u") t.type = GGML_TYPE_F16;
             return true;
         }),
         "canary_qwen: tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"},
        {"decoder tensor missing", tensors([](TensorSpec & t) { return t.name != "dec.blocks.1.ffn.down.weight"; }),
         "canary_qwen: missing tensor \"dec.blocks.1.ffn.down.weight\""},
        {"gate and up of two types",
         tensors([](TensorSpec & t) {
             // Only `up` changes and `gate` stays F32. The two are packed into a single tensor,
             // which can have one type only; 0 and 1 in the message are ggml's numbers for F32 and
             // F16.
             if (t.name == "dec.blocks.0.ffn.up.weight") t.type = GGML_TYPE_F16;
             return true;
         }),
         "canary_qwen: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
    };
}

// Every case starts again from the default tiny model, so an edit cannot carry over into the next
// one.
TEST(CanaryQwenLoad, EveryRefusalGivesItsMessage) {
    expect_every_refusal(cases(), write_model, CanaryQwenTiny{}, ErrorLines::some);
}

// Covers the fallback for a missing projection width, the audio limit derived from the decoder's
// context, and the fixed token ids placed before and after the audio.
TEST(CanaryQwenLoad, DefaultsFiguresAndPromptSegments) {
    TempDir dir;
    LogCapture log;
    transcribe_status st;
    // Without perception.output_dim the projection width is the decoder's.
    ModelPtr m = load_model(write_model(dir, "m.gguf", CanaryQwenTiny{}, keys([](GgufBuilder & b) {
                                            // The larger context is set in the same edit because
                                            // the tiny model's own would not give the audio limit
                                            // checked below.
                                            b.remove(P + "output_dim").u32(D + "max_position_embeddings", 32768);
                                        })),
                            &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    // The missing key is logged at error level even though the load succeeds, so an error line
    // alone does not mean that a file was refused.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"));
    const auto & model = static_cast<const cq::CanaryQwenModel &>(*m);
    EXPECT_EQ(model.hp.output_dim, 128);
    EXPECT_EQ(model.variant, "canary-qwen-2.5b");
    // The limit is what the context leaves after 32 reserved prompt tokens and 256 output tokens,
    // at 80 ms per audio token: 32768 - 288 = 32480 tokens, times 80 = 2598400 ms.
    EXPECT_EQ(transcribe_model_capabilities(m.get())->max_audio_ms, 2598400);
    EXPECT_EQ(model.decoder_context.audio_ms_per_token, 80.0);
    EXPECT_EQ(model.decoder_context.prompt_reserve, 32);

    // The special tokens are given as ids and only the plain text between them goes through the
    // tokenizer. `ids` is used again for the suffix, which relies on `encode` replacing its
    // contents.
    std::vector<int32_t> want = {qv::kImStart}, ids;
    ASSERT_EQ(model.tok.encode("user\nTranscribe the following: ", ids), TRANSCRIBE_STATUS_OK);
    want.insert(want.end(), ids.begin(), ids.end());
    EXPECT_EQ(model.prefix_ids, want);
    // The suffix closes the user turn after the audio and opens the assistant's, so the first
    // token decoded is already part of the answer.
    want = {qv::kImEnd, '\n', qv::kImStart};
    ASSERT_EQ(model.tok.encode("assistant\n", ids), TRANSCRIBE_STATUS_OK);
    want.insert(want.end(), ids.begin(), ids.end());
    EXPECT_EQ(model.suffix_ids, want);

    ModelPtr small = load_model(write_model(dir, "s.gguf", CanaryQwenTiny{}, keys([](GgufBuilder & b) {
                                                // 288 is exactly the 32 reserved tokens plus the 256
                                                // for output, so no audio fits and the limit is 0.
                                                // The file still loads.
                                                b.u32(D + "max_position_embeddings", 288);
                                            })),
                                &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_model_capabilities(small.get())->max_audio_ms, 0);
}

// F16 convolution weights of the conformer blocks get F32 copies on any back
// end; BF16 linear weights get F32 copies on the CPU; the fused batch norm
// follows the stored statistics.
TEST(CanaryQwenLoad, LoadTimeFixUps) {
    // The builder is kept here instead of going through `write_model` because the last check reads
    // the stored batch norm statistics back from it.
    TempDir dir;
    CanaryQwenTiny spec;
    spec.kernel = GGML_TYPE_F16;
    // With this type the expected promotions are 1 subsampling output, 9 for each of 2 encoder
    // blocks, the projection, the embedding and 7 for each of 2 decoder layers: 1 + 18 + 1 + 1 +
    // 14 = 35.
    spec.matrix = GGML_TYPE_BF16;
    GgufBuilder b(3);
    modelwriter::build_canary_qwen_tiny(b, spec);
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(b.write(path));
    LogCapture log;
    transcribe_status st;
    ModelPtr m = load_model(path, &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    // Three kernels in each of the 2 blocks, two point-wise and one depthwise, make 6. The F16
    // subsampling kernels are not counted, as they keep their type.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 6 F16 conv weights to F32"));
    // 1 subsampling output, 9 per block, the projection, the embedding, 7 per decoder layer.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"))
        << log.all();
    const auto & model = static_cast<const cq::CanaryQwenModel &>(*m);
    // One point-wise and one depthwise kernel, taken from different blocks, so a promotion that
    // stopped after the first block would show.
    EXPECT_EQ(model.w.enc[0].pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model.w.enc[1].dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model.w.pre.conv3_w->type, GGML_TYPE_F16);  // the subsampling stays as stored
    EXPECT_EQ(model.w.dec[0].gate_up->type, GGML_TYPE_F32);  // packed after the promotion
    EXPECT_EQ(model.w.token_embd->type, GGML_TYPE_F32);

    // Batch norm with fixed statistics, (x - mean) / sqrt(var + eps) * weight + bias, reduces to
    // one scale and one shift per channel. With weight 2, bias 1, mean 3 and var 4 the scale is
    // about 2 / 2 = 1 and the shift 1 - 3 * 1 = -2. The 1e-5 is the eps the encoder reference test
    // uses too, and the two must agree.
    engine_test::expect_folded_batch_norm(b, "enc.blocks.1.conv.bn.", model.w.enc[1].bn_scale, model.w.enc[1].bn_shift,
                                          1e-5);
}

}  // namespace
}  // namespace canary_test
