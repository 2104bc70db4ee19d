// Every refusal of a parakeet file's keys and tensors: status 4 and exactly
// one error line with the family's message.
#include <functional>

#include "parakeet_fixture.h"
#include "refusals.h"

namespace parakeet_test {
namespace {

using modelwriter::GgufBuilder;

using Case = engine_test::PlanRefusal<pk::Plan>;

// Stands in the plan slot of a row whose fault lies in the keys. The default plan then goes
// unchanged into the build, so the one fault in the file is the one the key edit puts there.
void none(pk::Plan &) {}
// The counterpart for the other slot: the builder stays as the plan filled it. Rows use it when
// the plan itself carries the fault, such as a skipped tensor, a changed shape or an attention
// window that cannot work.
void no_keys(GgufBuilder &) {}

// Being at namespace scope, the prefix can be used in the key edits below without a capture, so
// those lambdas stay captureless. The expected messages spell the full key out instead of using
// it, so a wrong prefix here would show up as a mismatch.
const std::string E = "stt.parakeet.encoder.";

// Each row holds a name, an edit of the plan, an edit of the finished builder and the whole
// expected message. Key edits remove or replace entries, so they need a builder that already holds
// the file's keys. Where a row breaks two rules, its message also pins the order of the checks:
// win_length 512 with n_fft 400 breaks both the window limit and the power-of-two rule, and the
// window is what must be reported. Reordering checks in the loader can therefore fail rows whose
// rules did not change.
std::vector<Case> cases() {
    // Gives the file its prompt keys, so that a row has something to remove or replace. The
    // messages show what the plan writes: two locales, hence "2 vs 1" once the indices shrink to
    // one entry, and three prompts, hence 3 as the first index and the first auto id outside [0,
    // 3).
    auto prompt = [](pk::Plan & s) { s.prompt = true; };
    // Adds the voice-activity and segmenter keys. The messages show the values a row starts from:
    // min segment 1 s, max segment 30 s, scan block 120 s, hidden 8, kernel 3. So a max of 1.0
    // fails by being equal to the min, and a scan block of 20 fails by being below the max of 30.
    auto vad = [](pk::Plan & s) { s.vad = true; };
    // Types are matched strictly: n_layers written as a signed 2 is refused although the value
    // would fit. Array rules apply to length before content: {-1, -1, 4} has three entries and
    // cannot form pairs, and an empty array gets the same "odd length" message with 0. Unsigned
    // keys end up in signed 32-bit fields, so max_symbols 0x80000000 is reported as -2147483648
    // and caught by the check for negatives. An n_fft of 131072 is a power of two, so it passes
    // that check and is stopped by the limit of 65536.
    return {
        // Encoder scalars.
        {"required scalar missing", none, [](GgufBuilder & b) { b.remove(E + "d_model"); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"required scalar of another type", none, [](GgufBuilder & b) { b.i32(E + "n_layers", 2); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"optional flag of another type", none, [](GgufBuilder & b) { b.u32(E + "use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"optional context of another type", none, [](GgufBuilder & b) { b.u32(E + "att_context_left", 4); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        // Context choices.
        {"context choices of odd length", none,
         [](GgufBuilder & b) { b.i32s(E + "att_context_size_choices", {-1, -1, 4}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"empty context choices", none, [](GgufBuilder & b) { b.i32s(E + "att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"first choice differs from the context", none,
         [](GgufBuilder & b) { b.i32s(E + "att_context_size_choices", {8, 8, 4, 4}); },
         "parakeet: att_context_size_choices[0] = (8, 8) but att_context_left/right = (-1, -1); GGUF is inconsistent"},
        {"context choices of another type", none,
         [](GgufBuilder & b) { b.f32s(E + "att_context_size_choices", {1.0f, 2.0f}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk choices of another type", none,
         [](GgufBuilder & b) { b.strings(E + "att_chunk_right_choices", {"2"}); },
         "parakeet: stt.parakeet.encoder.att_chunk_right_choices has wrong type (expected int32 array)"},
        {"buffered style without chunk choices", none,
         [](GgufBuilder & b) {
             // Only the left choices are given, one entry, so the counts in the message read
             // 1/0/0. The style name itself is an allowed one; what is refused is the two empty
             // lists.
             b.str(E + "att_context_style", "chunked_limited_with_rc").i32s(E + "att_chunk_left_choices", {70});
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 1/0/0 entries"},
        {"unknown attention style", none, [](GgufBuilder & b) { b.str(E + "att_context_style", "causal"); },
         "parakeet: unsupported att_context_style \"causal\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"unknown convolution norm", none, [](GgufBuilder & b) { b.str(E + "conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        // Heads.
        {"unknown head", none, [](GgufBuilder & b) { b.str("stt.parakeet.head_kind", "lstm"); },
         "parakeet: unsupported head_kind \"lstm\" (allowed: tdt, rnnt, ctc)"},
        {"joint activation missing", none, [](GgufBuilder & b) { b.remove("stt.parakeet.joint.activation"); },
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {"no head kind reads as tdt and needs durations", none,
         [](GgufBuilder & b) { b.remove("stt.parakeet.head_kind").remove("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"durations of another type", none,
         [](GgufBuilder & b) { b.f32s("stt.parakeet.tdt.durations", {0, 1, 2, 3, 4}); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"max symbols of another type", none, [](GgufBuilder & b) { b.i32("stt.parakeet.tdt.max_symbols", 4); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        // Front end keys.
        {"front-end key missing", none, [](GgufBuilder & b) { b.remove("stt.frontend.f_max"); },
         "parakeet: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"front-end string of another type", none, [](GgufBuilder & b) { b.u32("stt.frontend.window", 1); },
         "parakeet: required KV \"stt.frontend.window\" missing or wrong type"},
        // Prompt.
        {"prompt locales of another type", prompt,
         [](GgufBuilder & b) { b.i32s("stt.parakeet.prompt.dictionary.locales", {1, 2}); },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"prompt locales missing", prompt,
         [](GgufBuilder & b) { b.remove("stt.parakeet.prompt.dictionary.locales"); },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt indices of another type", prompt,
         [](GgufBuilder & b) { b.strings("stt.parakeet.prompt.dictionary.indices", {"0", "1"}); },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"prompt indices missing", prompt,
         [](GgufBuilder & b) { b.remove("stt.parakeet.prompt.dictionary.indices"); },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"prompt dictionary lengths differ", prompt,
         [](GgufBuilder & b) { b.i32s("stt.parakeet.prompt.dictionary.indices", {0}); },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {"prompt auto id of another type", prompt, [](GgufBuilder & b) { b.i32("stt.parakeet.prompt.auto_id", 0); },
         "parakeet: optional KV \"stt.parakeet.prompt.auto_id\" has wrong type"},
        {"prompt activation", prompt, [](GgufBuilder & b) { b.str("stt.parakeet.prompt.activation", "gelu"); },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt hidden zero", prompt, [](GgufBuilder & b) { b.u32("stt.parakeet.prompt.hidden", 0); },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index out of range", prompt,
         [](GgufBuilder & b) { b.i32s("stt.parakeet.prompt.dictionary.indices", {0, 3}); },
         "parakeet: prompt dictionary index 3 out of range [0, 3)"},
        {"prompt auto id out of range", prompt, [](GgufBuilder & b) { b.u32("stt.parakeet.prompt.auto_id", 3); },
         "parakeet: prompt.auto_id 3 out of range [0, 3)"},
        // Masking and budget.
        {"unknown length masking", none, [](GgufBuilder & b) { b.str(E + "length_masking", "full"); },
         "parakeet: unsupported encoder.length_masking \"full\""},
        {"unknown symbol budget", none, [](GgufBuilder & b) { b.str("stt.parakeet.tdt.symbol_budget", "both"); },
         "parakeet: unsupported tdt.symbol_budget \"both\""},
        // Voice-activity head and segmenter.
        {"voice-activity key missing", vad,
         [](GgufBuilder & b) { b.remove("stt.parakeet.segmenter.scan_block_seconds"); },
         "parakeet: required KV \"stt.parakeet.segmenter.scan_block_seconds\" missing or wrong type"},
        {"voice-activity activation", vad, [](GgufBuilder & b) { b.str("stt.parakeet.vad.activation", "relu"); },
         "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 8, kernel 3)"},
        {"voice-activity even kernel", vad, [](GgufBuilder & b) { b.u32("stt.parakeet.vad.context_kernel", 4); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {"max segment not above min segment", vad,
         [](GgufBuilder & b) { b.f32("stt.parakeet.segmenter.max_segment_seconds", 1.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {"scan block below max segment", vad,
         [](GgufBuilder & b) { b.f32("stt.parakeet.segmenter.scan_block_seconds", 20.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {"zero min segment stops long-form", vad,
         [](GgufBuilder & b) { b.f32("stt.parakeet.segmenter.min_segment_seconds", 0.0f); },
         "parakeet: segmenter values would stop long-form transcription from advancing (min_segment_seconds 0, "
         "max_segment_seconds 30, scan_block_seconds 120 at 16000 Hz)"},
        {"scan block under the tail margin", vad,
         [](GgufBuilder & b) {
             // The three values have to change together to reach the later check. They keep max
             // above min (0.3 over 0.1) and the scan block no smaller than max (0.4 against 0.3),
             // so the "unsupported vad/segmenter config" check lets them through. What remains is
             // a scan block too short for the long-form loop to move forward. Lowering
             // scan_block_seconds alone would stop at the earlier check, as the row with 20
             // seconds shows.
             b.f32("stt.parakeet.segmenter.max_segment_seconds", 0.3f)
                 .f32("stt.parakeet.segmenter.min_segment_seconds", 0.1f)
                 .f32("stt.parakeet.segmenter.scan_block_seconds", 0.4f);
         },
         "parakeet: segmenter values would stop long-form transcription from advancing (min_segment_seconds 0.1, "
         "max_segment_seconds 0.3, scan_block_seconds 0.4 at 16000 Hz)"},
        {"speech threshold not a number", vad,
         [](GgufBuilder & b) { b.f32("stt.parakeet.vad.speech_threshold", std::nanf("")); },
         "parakeet: segmenter values would stop long-form transcription from advancing (min_segment_seconds 1, "
         "max_segment_seconds 30, scan_block_seconds 120 at 16000 Hz)"},
        {"voice-activity head with chunked attention",
         [](pk::Plan & s) {
             // The voice-activity head is valid by itself and so is the window: with right 1 the
             // chunk is right + 1 = 2 frames, and left 4 reaches two chunks back. Only the
             // combination is refused, so neither half may be broken here, or another message
             // could come first.
             s.vad = true;
             s.att_style = "chunked_limited";
             s.att_left = 4;
             s.att_right = 1;
         },
         no_keys, "parakeet: kestrel masking / VAD head require regular attention"},
        {"length masking with chunked attention",
         [](pk::Plan & s) {
             // Uses the same valid window of 4 and 1 as the voice-activity row, this time without
             // that head. The message is shared, so this row shows that the masking key alone is
             // enough to require regular attention.
             s.att_style = "chunked_limited";
             s.att_left = 4;
             s.att_right = 1;
         },
         [](GgufBuilder & b) { b.str(E + "length_masking", "kestrel"); },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"global budget without tdt", [](pk::Plan & s) { s.head = "rnnt"; },
         [](GgufBuilder & b) { b.str("stt.parakeet.tdt.symbol_budget", "global"); },
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        // Speaker kernels.
        {"speaker layers of another type", none, [](GgufBuilder & b) { b.strings(E + "spk_kernel_layers", {"0"}); },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {"speaker kernel type missing", none, [](GgufBuilder & b) { b.i32s(E + "spk_kernel_layers", {0}); },
         "parakeet: required KV \"stt.parakeet.encoder.spk_kernel_type\" missing or wrong type"},
        {"speaker kernel type", none,
         [](GgufBuilder & b) { b.i32s(E + "spk_kernel_layers", {0}).str(E + "spk_kernel_type", "conv"); },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"speaker kernel layer", none,
         [](GgufBuilder & b) { b.i32s(E + "spk_kernel_layers", {0, 2}).str(E + "spk_kernel_type", "ff"); },
         "parakeet: spk_kernel_layers entry 2 unsupported (only layer-0 injection implemented)"},
        // Shapes.
        {"zero heads", none, [](GgufBuilder & b) { b.u32(E + "n_heads", 0); }, "parakeet: encoder hparams must be positive"},
        {"heads do not divide the width", none, [](GgufBuilder & b) { b.u32(E + "n_heads", 3); },
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        {"predictor vocabulary of one", none, [](GgufBuilder & b) { b.u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {"joint width zero", none, [](GgufBuilder & b) { b.u32("stt.parakeet.joint.hidden", 0); },
         "parakeet: joint hparams invalid"},
        {"extra outputs beyond int32", none,
         [](GgufBuilder & b) { b.u32("stt.parakeet.joint.num_extra_outputs", 0xFFFFFFFFu); },
         "parakeet: joint hparams invalid"},
        {"joint activation", none, [](GgufBuilder & b) { b.str("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"rnnt with extra outputs", [](pk::Plan & s) { s.head = "rnnt"; },
         [](GgufBuilder & b) { b.u32("stt.parakeet.joint.num_extra_outputs", 5); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        {"empty durations", none, [](GgufBuilder & b) { b.i32s("stt.parakeet.tdt.durations", {}); },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"durations and extra outputs differ", none,
         [](GgufBuilder & b) { b.i32s("stt.parakeet.tdt.durations", {0, 1, 2}); },
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        {"negative duration", none, [](GgufBuilder & b) { b.i32s("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"max symbols beyond int32", none,
         [](GgufBuilder & b) { b.u32("stt.parakeet.tdt.max_symbols", 0x80000000u); },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        // Front-end values.
        {"zero mel bands", none, [](GgufBuilder & b) { b.u32("stt.frontend.num_mels", 0); },
         "parakeet: frontend dimensions must be positive"},
        {"window longer than the FFT is reported first", none,
         [](GgufBuilder & b) { b.u32("stt.frontend.win_length", 512).u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend win_length (512) > n_fft (400)"},
        {"mel band inverted", none, [](GgufBuilder & b) { b.f32("stt.frontend.f_min", 9000.0f); },
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {"negative dither", none, [](GgufBuilder & b) { b.f32("stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"front-end type", none, [](GgufBuilder & b) { b.str("stt.frontend.type", "mfcc"); },
         "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"front-end window", none, [](GgufBuilder & b) { b.str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"front-end normalisation", none, [](GgufBuilder & b) { b.str("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {"FFT size not a power of two", none, [](GgufBuilder & b) { b.u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        {"FFT size the front end cannot build", none, [](GgufBuilder & b) { b.u32("stt.frontend.n_fft", 131072); },
         "parakeet: frontend config unusable: n_fft must be between 1 and 65536"},
        // Attention context of a chunked model.
        {"chunked attention without right context",
         [](pk::Plan & s) {
             // With right at -1 the chunk length right + 1 is 0, so no frame would have a key to
             // attend to. The left value does not cause the refusal: 4 is greater than -(right +
             // 1) = 0, so that half of the rule holds and the negative right context is what
             // fails.
             s.att_style = "chunked_limited";
             s.att_left = 4;
             s.att_right = -1;
         },
         no_keys,
         "parakeet: chunked_limited attention needs att_context_right >= 0 and att_context_left > -(right + 1) (got "
         "[4, -1]); such a context masks every key of a row"},
        // Padding of the depthwise convolution: it must keep the frame count.
        {"even kernel with the symmetric context", [](pk::Plan & s) { s.conv_kernel = 4; }, no_keys,
         "parakeet: convolution context [-1, -1] does not fit conv_kernel 4 (left + right must be conv_kernel - 1, "
         "each side below 4096 frames)"},
        {"context that does not add up to the kernel", none,
         [](GgufBuilder & b) { b.i32(E + "conv_context_left", 1).i32(E + "conv_context_right", 0); },
         "parakeet: convolution context [1, 0] does not fit conv_kernel 3 (left + right must be conv_kernel - 1, "
         "each side below 4096 frames)"},
        {"kernel too wide to pad", [](pk::Plan & s) { s.conv_kernel = 8193; }, no_keys,
         "parakeet: convolution context [-1, -1] does not fit conv_kernel 8193 (left + right must be conv_kernel - 1, "
         "each side below 4096 frames)"},
        // Tensors.
        {"missing tensor", [](pk::Plan & s) { s.skip.insert("enc.blocks.1.conv.depthwise.weight"); }, no_keys,
         "parakeet: missing tensor \"enc.blocks.1.conv.depthwise.weight\""},
        {"vector stored as F16", [](pk::Plan & s) { s.types["enc.pre_encode.conv.0.bias"] = GGML_TYPE_F16; }, no_keys,
         "parakeet: tensor \"enc.pre_encode.conv.0.bias\" type mismatch: expected one of {f32}, got f16"},
        {"convolution weight stored as Q8_0",
         [](pk::Plan & s) {
             // The type and the shape have to change together. Q8_0 packs values in blocks of 32
             // along the first dimension, and a 1x1 kernel has rows of a single value, which
             // cannot be stored that way.
             s.types["enc.pre_encode.conv.3.weight"] = GGML_TYPE_Q8_0;
             // A first dimension of 32 fills exactly one Q8_0 block, so the tensor can be written.
             // The shape is now wrong for a 1x1 kernel as well, yet the message names the type, so
             // the type has to be checked before the dimensions.
             s.shapes["enc.pre_encode.conv.3.weight"] = {32, 1, 4, 4};
         },
         no_keys, "parakeet: tensor \"enc.pre_encode.conv.3.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"matrix of the wrong shape", [](pk::Plan & s) { s.shapes["enc.blocks.0.ff1.linear1.weight"] = {16, 31}; },
         no_keys, "parakeet: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch: expected ne[1]=32, got 31"},
        {"vector of too high a rank", [](pk::Plan & s) { s.shapes["enc.blocks.0.norm_out.bias"] = {16, 2}; }, no_keys,
         "parakeet: tensor \"enc.blocks.0.norm_out.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"ctc head missing",
         [](pk::Plan & s) {
             // The head must be switched as well as the tensor left out. The default plan has a
             // tdt head, which does not use this weight, so skipping it there would not lead to
             // this refusal.
             s.head = "ctc";
             s.skip.insert("head.ctc.weight");
         },
         no_keys, "parakeet: missing tensor \"head.ctc.weight\""},
        {"ctc head of one output",
         [](pk::Plan & s) {
             // As in the row above, the weight is only looked at for a ctc head, so the plan has
             // to select that head before the changed shape matters.
             s.head = "ctc";
             // The last dimension counts the outputs, blank included. The middle one stays at 16,
             // the encoder width, so the input side still fits, and the single output would leave
             // the blank with no token beside it. That is why the rule is "greater than 1" and not
             // "greater than 0".
             s.shapes["head.ctc.weight"] = {1, 16, 1};
         },
         no_keys, "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"head emits ids without a piece", none,
         [](GgufBuilder & b) {
             // The head has 13 outputs, of which one is the blank, so it can emit 12 ids while
             // only five pieces are left to name them. The token types are removed too because
             // they run parallel to the token list and would no longer line up with the shortened
             // one.
             b.strings("tokenizer.ggml.tokens", {"<unk>", "a", "b", "c", "d"}).remove("tokenizer.ggml.token_type");
         },
         "parakeet: the head emits 12 token ids but the vocabulary has only 5 pieces"},
        {"diarizer flag of another type", none, [](GgufBuilder & b) { b.u32("stt.parakeet.diarizer.embedded", 1); },
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"diarizer prefix of another type", none,
         [](GgufBuilder & b) { b.u32("stt.parakeet.diarizer.tensor_prefix", 1); },
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
    };
}

// Holds no state of its own. It exists to take a row as its parameter, so that each row runs and
// reports as a separate test and one failure does not hide the rows after it.
class LoadMessage : public ::testing::TestWithParam<Case> {};

// One body serves the whole table, so a new refusal needs a new row and no new test code.
TEST_P(LoadMessage, RefusedWithItsMessage) {
    // Each row starts from a fresh default plan, so edits cannot leak from one row to the next.
    // ErrorLines::only makes the check strict about the log: a second error line beside the
    // expected one fails the row, even when the message itself is right.
    engine_test::expect_refused_row(GetParam(), pk::build, engine_test::ErrorLines::only, pk::Plan{}, 7);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name and requires the
// names to be distinct. The row names contain spaces and hyphens, so they go through CaseName;
// give a new row a name that differs from the others by more than punctuation.
INSTANTIATE_TEST_SUITE_P(Parakeet, LoadMessage, ::testing::ValuesIn(cases()), engine_test::CaseName{});

// Keys that are read only under a condition, and the defaults of absent ones.
TEST(ParakeetKeys, ConditionalKeysAndDefaults) {
    // Declared ahead of the blocks so that the folder outlives each model loaded from it; a loaded
    // model may still have its file mapped.
    TempDir dir;
    {
        // The capture has to be in place before the load, since the info line checked below is
        // logged while the file is being read.
        LogCapture log;
        // No prompt count: no prompt, whatever the other prompt keys hold.
        pk::Plan plan;
        // The locales are deliberately of the wrong type. With a prompt count above zero the table
        // above expects an int32 array here to be refused, so a successful load shows that the
        // count is looked at first and the dictionary is then left unread.
        Loaded l = write_and_load(dir, plan, [](GgufBuilder & b) {
            b.u32("stt.parakeet.prompt.num_prompts", 0).i32s("stt.parakeet.prompt.dictionary.locales", {1});
        });
        // Has to be fatal: the lines after it read the model through l.pk(), which is of no use
        // after a failed load. The captured log is printed to show the reason for a refusal.
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        // A reference into the model that l owns, so it must not be used outside this block.
        const auto & hp = l.pk()->hp;
        EXPECT_FALSE(hp.has_prompt);
        // A regular file without context keys and without length masking
        // runs with a local window of 256 frames each way.
        EXPECT_EQ(hp.att_context_left, 256);
        EXPECT_EQ(hp.att_context_right, 256);
        // Fatal because the next line indexes the first entry, which would be undefined behaviour
        // on an empty list.
        ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
        // The list of choices has to follow the default. The loader insists that the first choice
        // of a file equals its context, so a replaced context of 256 with a leftover choice of -1
        // would break that rule inside the loaded model.
        EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(256, 256));
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [256, 256]"));
        // The plan's head is tdt here, and the key that limits symbols per frame is absent, so
        // this is the loader's own default and not a value from the file.
        EXPECT_EQ(hp.max_symbols, 10);
        EXPECT_FALSE(hp.symbol_budget_global);
        // On both sides, -1 stands for the symmetric context, which is worked out from the kernel:
        // (3 - 1) / 2 = 1 frame each way for a kernel of 3. The even-kernel row above is refused
        // for this reason, as 4 - 1 = 3 padding frames cannot be split equally.
        EXPECT_EQ(hp.conv_context_left, -1);
    }
    {
        // Length masking keeps the unlimited context; no info line.
        LogCapture log;
        pk::Plan plan;
        // Masking is the only difference from a default file, so the unlimited context seen below
        // can only come from this key.
        Loaded l = write_and_load(dir, plan, [](GgufBuilder & b) { b.str(E + "length_masking", "transformers"); });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        EXPECT_EQ(l.pk()->hp.att_context_left, -1);
        EXPECT_TRUE(l.pk()->hp.length_mask);
        EXPECT_TRUE(l.pk()->hp.length_mask_transformers);
        // Relies on this block having its own capture: the previous block did log this very line,
        // and a shared capture would make the check fail. The text must also stay equal to the one
        // expected there, because a changed message would let this check pass without testing
        // anything.
        EXPECT_FALSE(log.has_line(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [256, 256]"));
    }
    {
        // Head defaults: rnnt has ten symbols per frame and no durations, ctc none.
        for (const char * head : {"rnnt", "ctc"}) {
            // A new plan for each head, so nothing set for rnnt carries over to ctc.
            pk::Plan plan;
            plan.head = head;
            Loaded l = write_and_load(dir, plan);
            ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << head;
            // The limit belongs to heads that can emit several symbols on one frame. A ctc head
            // gives one decision per frame, so its limit stays at 0, and that must not be read as
            // a transducer that may emit nothing.
            EXPECT_EQ(l.pk()->hp.max_symbols, std::string(head) == "rnnt" ? 10 : 0);
            EXPECT_TRUE(l.pk()->hp.tdt_durations.empty());
            if (std::string(head) == "ctc") {
                // The count includes the blank: 12 token ids plus one output for the blank make
                // 13.
                EXPECT_EQ(l.pk()->hp.ctc_vocab, 13);
            }
        }
    }
    {
        // A subsampling factor other than 8 loads; the encoder refuses it when run.
        LogCapture log;
        pk::Plan plan;
        // Only the key changes; the tensors are still the ones built for the default factor. The
        // load succeeds all the same, so the tensor shape checks do not catch a factor the encoder
        // cannot run.
        Loaded l = write_and_load(dir, plan, [](GgufBuilder & b) { b.u32(E + "subsampling_factor", 4); });
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        // Declared after the loaded model, so it is destroyed first; the session works on that
        // model and must not outlive it.
        SessionPtr s = new_session(l.model.get());
        // One second of audio at 16 kHz, so the run gets as far as the encoder and is not turned
        // away for having no input.
        const auto audio = test_audio(16000);
        // The status is the one for a bad file even though loading returned OK. Callers therefore
        // have to check the status of a run too, since a file can be accepted first and refused
        // here.
        EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        // Ties the failure to the subsampling factor, as the status alone could come from other
        // problems with the file.
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                 "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"));
    }
}

}  // namespace
}  // namespace parakeet_test
