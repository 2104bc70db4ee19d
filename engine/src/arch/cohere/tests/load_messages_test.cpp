// Every refusal of a cohere file's keys and tensors: its status and exactly
// the error lines it logs (one with the family's message; none where the
// engine's reader refuses silently).
#include "cohere_fixture.h"
#include "refusals.h"

namespace cohere_test {
namespace {

using modelwriter::GgufBuilder;
using Plan = modelwriter::aed::Plan;

// One row of the refusal table. The test applies plan to a fresh tiny plan, writes the file,
// applies keys to the finished builder, then expects the load to end with status and to log
// exactly errors. A row therefore fills in one of the two hooks and passes a no-op for the other.
struct Case {
    const char * name;
    // Changes the plan before anything is built from it. The rows use it for tensors (left out,
    // retyped, reshaped) and for the even kernel size.
    std::function<void(Plan &)> plan;
    // Runs after the whole model is in the builder, so it can remove a key or replace one that is
    // already there, leaving the tensors as the plan made them.
    std::function<void(GgufBuilder &)> keys;
    // The complete list of expected error lines. An empty list is a claim too: the load must fail
    // without logging an error, as in the capability flag row.
    std::vector<std::string> errors;
    // The rows below leave this out, so each of them expects a load error. A row for another
    // status would name it as its fifth value.
    transcribe_status status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
};

// A named no-op is needed because the test calls the plan hook without asking whether it is set,
// and calling an empty std::function throws std::bad_function_call.
void none(Plan &) {}
void no_keys(GgufBuilder &) {}

// Key prefixes with their closing dot, so E + "d_model" gives "stt.cohere.encoder.d_model". The
// expected messages spell the key out in full, which also checks the prefixes. The start token's
// key has no dot after "decoder" and cannot be built from D.
const std::string E = "stt.cohere.encoder.", D = "stt.cohere.decoder.", F = "stt.frontend.";

// Some rows pin the order of the checks as well as their texts. With n_fft 400 and win_length 512
// both FFT checks would fail, and the window message must come first. With both at 400 the window
// fits, since 400 is not greater than 400, and the power-of-two check is reached. An f_min of 8000
// equals f_max, which makes the band empty. The filterbank's expected 32896 elements are 128 times
// 257. Keep one fault per row, or the line that gets logged depends on this order.
std::vector<Case> cases() {
    return {
        // Keys and their types.
        {"required integer missing", none, [](GgufBuilder & b) { b.remove(E + "d_model"); },
         {"cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"}},
        {"required integer of another type", none, [](GgufBuilder & b) { b.i32(D + "n_layers", 2); },
         {"cohere: required KV \"stt.cohere.decoder.n_layers\" missing or wrong type"}},
        {"start token missing", none, [](GgufBuilder & b) { b.remove("stt.cohere.decoder_start_token_id"); },
         {"cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"}},
        {"activation missing", none, [](GgufBuilder & b) { b.remove(D + "activation"); },
         {"cohere: required KV \"stt.cohere.decoder.activation\" missing or wrong type"}},
        {"float missing", none, [](GgufBuilder & b) { b.remove(F + "dither"); },
         {"cohere: required KV \"stt.frontend.dither\" missing or wrong type"}},
        {"float of another type", none, [](GgufBuilder & b) { b.u32(F + "f_max", 8000); },
         {"cohere: required KV \"stt.frontend.f_max\" missing or wrong type"}},
        {"bias flag of another type", none, [](GgufBuilder & b) { b.u32(E + "use_bias", 1); },
         {"cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"}},
        {"log-softmax flag of another type", none, [](GgufBuilder & b) { b.str("stt.cohere.head.log_softmax", "yes"); },
         {"cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"}},
        {"pad mode of another type", none, [](GgufBuilder & b) { b.u32(F + "pad_mode", 0); },
         {"cohere: optional KV \"stt.frontend.pad_mode\" has wrong type"}},
        {"capability flag of another type (the reader is silent)", none,
         [](GgufBuilder & b) { b.u32("stt.capability.translate", 1); }, {}},
        // Checks of the values, in their order.
        {"zero encoder layers", none, [](GgufBuilder & b) { b.u32(E + "n_layers", 0); },
         {"cohere: encoder hparams must be positive"}},
        {"zero kernel", none, [](GgufBuilder & b) { b.u32(E + "conv_kernel", 0); },
         {"cohere: encoder hparams must be positive"}},
        {"encoder width not divisible", none, [](GgufBuilder & b) { b.u32(E + "n_heads", 3); },
         {"cohere: encoder d_model (16) not divisible by n_heads (3)"}},
        {"even kernel (the convolution would change the frame count)", [](Plan & p) { p.conv_kernel = 4; }, no_keys,
         {"cohere: encoder conv_kernel (4) must be odd"}},
        {"zero decoder positions", none, [](GgufBuilder & b) { b.u32(D + "max_seq_len", 0); },
         {"cohere: decoder hparams must be positive"}},
        {"decoder width not divisible", none, [](GgufBuilder & b) { b.u32(D + "n_heads", 3); },
         {"cohere: decoder hidden (16) not divisible by n_heads (3)"}},
        {"activation", none, [](GgufBuilder & b) { b.str(D + "activation", "gelu"); },
         {"cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"}},
        {"zero hop", none, [](GgufBuilder & b) { b.u32(F + "hop_length", 0); },
         {"cohere: frontend dimensions must be positive"}},
        {"window longer than the FFT (before the power-of-two check)", none,
         [](GgufBuilder & b) { b.u32(F + "n_fft", 400).u32(F + "win_length", 512); },
         {"cohere: frontend win_length (512) > n_fft (400)"}},
        {"empty mel band", none, [](GgufBuilder & b) { b.f32(F + "f_min", 8000.0f); },
         {"cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"}},
        {"negative f_min", none, [](GgufBuilder & b) { b.f32(F + "f_min", -1.0f); },
         {"cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"}},
        {"front-end type", none, [](GgufBuilder & b) { b.str(F + "type", "mfcc"); },
         {"cohere: unsupported frontend type \"mfcc\" (only \"mel\")"}},
        {"window", none, [](GgufBuilder & b) { b.str(F + "window", "hamming"); },
         {"cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"}},
        {"normalisation", none, [](GgufBuilder & b) { b.str(F + "normalize", "global"); },
         {"cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"}},
        {"FFT size not a power of two", none, [](GgufBuilder & b) { b.u32(F + "n_fft", 400).u32(F + "win_length", 400); },
         {"cohere: frontend n_fft (400) must be a power of 2"}},
        {"pad mode", none, [](GgufBuilder & b) { b.str(F + "pad_mode", "zero"); },
         {"cohere: unsupported frontend pad_mode \"zero\" (only \"reflect\" and \"constant\" are implemented)"}},
        // Vocabulary.
        {"no end token", none, [](GgufBuilder & b) { b.remove("tokenizer.ggml.eos_token_id"); },
         {"cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"}},
        // Front-end tables present but wrong.
        {"F16 window table", none,
         [](GgufBuilder & b) { b.tensor("frontend.window", GGML_TYPE_F16, {400}); },
         {"cohere: tensor \"frontend.window\" has type 1, expected F32 (0)"}},
        {"filterbank of the wrong size", none,
         [](GgufBuilder & b) { b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {100}); },
         {"cohere: tensor \"frontend.mel_filterbank\" has 100 elements, expected 32896"}},
        // Tensors.
        {"encoder tensor missing", [](Plan & p) { p.skip.insert("enc.blocks.1.conv.bn.running_var"); }, no_keys,
         {"cohere: missing tensor \"enc.blocks.1.conv.bn.running_var\""}},
        {"position bias of another type", [](Plan & p) { p.types_of["enc.blocks.0.attn.pos_bias_u"] = GGML_TYPE_F16; },
         no_keys, {"cohere: tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"}},
        {"kernel of a matrix type", [](Plan & p) { p.types_of["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_BF16; },
         no_keys,
         {"cohere: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got bf16"}},
        {"bridge of the wrong shape", [](Plan & p) { p.shapes["enc_dec_proj.weight"] = {16, 8}; }, no_keys,
         {"cohere: tensor \"enc_dec_proj.weight\" shape mismatch: expected ne[1]=16, got 8"}},
        {"token embedding missing", [](Plan & p) { p.skip.insert("dec.embed.token.weight"); }, no_keys,
         {"cohere: missing tensor \"dec.embed.token.weight\""}},
        {"token embedding of another width", [](Plan & p) { p.shapes["dec.embed.token.weight"] = {8, 20}; }, no_keys,
         {"cohere: dec.embed.token.weight ne[0]=8, expected 16"}},
        {"head bias of another length", [](Plan & p) { p.shapes["head.bias"] = {19}; }, no_keys,
         {"cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=20, got 19"}},
        {"position table shorter than the positions", [](Plan & p) { p.shapes["dec.embed.pos_enc"] = {16, 64}; },
         no_keys, {"cohere: tensor \"dec.embed.pos_enc\" shape mismatch: expected ne[1]=128, got 64"}},
        {"decoder tensor missing", [](Plan & p) { p.skip.insert("dec.blocks.1.ff.dense_out.bias"); }, no_keys,
         {"cohere: missing tensor \"dec.blocks.1.ff.dense_out.bias\""}},
        {"decoder norm of rank 2", [](Plan & p) { p.shapes["dec.final_norm.bias"] = {16, 2}; }, no_keys,
         {"cohere: tensor \"dec.final_norm.bias\" has unexpected non-1 ne[1]=2 (rank too high)"}},
    };
}

// Walks the table with one file per row. The rows are independent: plan and builder are made anew
// each time, so a fault from one row cannot cause the refusal expected in the next.
TEST(CohereLoad, RefusesEachFaultWithItsMessage) {
    TempDir dir;
    for (const Case & c : cases()) {
        // All rows fail at the same source lines, so the row's name in the trace is what tells
        // them apart.
        SCOPED_TRACE(c.name);
        // Has to be inside the loop. A plan shared by the rows would collect their edits, for
        // example a skipped tensor from one row and a wrong shape from the next.
        Plan plan = mw::tiny_plan();
        // Must come before write_model, which reads the plan while it builds the file. An edit
        // made later would leave the file valid and the load would succeed.
        c.plan(plan);
        // The rows share one file name and the default seed, so each file replaces the one before
        // it and differs from the tiny model by its own fault.
        const std::string path = write_model(dir, "bad.gguf", plan, c.keys);
        // An empty path means that the file was not written. Going on would test the refusal of a
        // missing file instead, so the test stops here and the remaining rows do not run.
        ASSERT_FALSE(path.empty());
        // The back end is named so that the choice of device plays no part in the result. The
        // designated initialisers must stay in the order in which the target struct declares its
        // members.
        engine_test::expect_refused(path, {.errors = c.errors, .status = c.status}, TRANSCRIBE_BACKEND_CPU);
    }
}

}  // namespace
}  // namespace cohere_test
