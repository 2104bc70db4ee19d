// Loading a model file into a context: refusals with their messages, the
// optional fused tensors, switches, the prompt and the flat accessors.
#include <gtest/gtest.h>

#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/fft.h"
#include "env_guard.h"
#include "model/prompt.h"
#include "model_fixture.h"
#include "reference.h"

namespace {

using namespace lexstamp_test;
using Plan = modelwriter::lexstamp::Plan;

// Pairs the outcome of one load with what it printed. ctx is null after a refusal, so tests check
// it before they dereference it.
struct Loaded {
    Context ctx;
    std::string log;
};

// Loads with stderr redirected, so that refusal messages can be compared as text. p is taken by
// value and its verbosity and thread count are overwritten here; a test of the verbose output
// therefore has to call the init function itself.
Loaded load_logged(const fs::path & path, cohere_v2_context_params p = cohere_v2_context_default_params()) {
    p.verbosity = 0;
    p.n_threads = 1;
    testing::internal::CaptureStderr();
    Context ctx(cohere_v2_init_from_file(path.c_str(), &p));
    // GetCapturedStderr also ends the capture. googletest allows one stderr capture at a time, so
    // it has to be closed before the next load_logged call.
    return Loaded{std::move(ctx), testing::internal::GetCapturedStderr()};
}

TEST(ModelLoad, RefusalsAndTheirMessages) {
    TempDir dir;
    // Each case starts from a fresh default Plan and applies one change, so the refusal can be
    // traced to that change. The name in what also becomes the file name, which keeps the cases
    // from overwriting each other in the shared directory.
    struct Case {
        const char * what;
        std::function<void(Plan &)> change;
        // Searched for as a substring of the log. The first case puts two lines into one string,
        // which pins that both missing tensors are reported, 'wb.sub' first, instead of loading
        // stopping at the first one.
        std::string message;
    } cases[] = {
        {"missing required tensors", [](Plan & p) { p.skip = {"dec.blk.1.cross_o.weight", "wb.sub"}; },
         "cohere_v2: required tensor 'wb.sub' not found in GGUF\ncohere_v2: required tensor 'dec.blk.1.cross_o.weight' not found in GGUF\n"},
        {"depthwise weight in half precision", [](Plan & p) { p.types["enc.blk.1.conv.dw.weight"] = GGML_TYPE_F16; },
         "cohere_v2: enc.blk.1.conv.dw must hold 16 x 3 and 16 32-bit floats\n"},
        {"a tensor of the wrong shape", [](Plan & p) { p.shapes["dec.blk.0.attn_o.weight"] = {32, 31}; },
         "cohere_v2: tensor 'dec.blk.0.attn_o.weight' has shape [32, 31, 1, 1], expected [32, 32, 1, 1]\n"},
        {"heads that do not fit", [](Plan & p) { p.dec_kv_heads = 3; }, "cohere_v2: unusable hyper-parameters:"},
        {"empty prompt template", [](Plan & p) { p.drop_keys = {"cohere_transcribe_v2.prompt_template"}; },
         "cohere_v2: bad tokenizer/prompt metadata (vocab 368, template 0)\n"},
    };
    for (auto & c : cases) {
        Plan plan;
        c.change(plan);
        const fs::path path = write_model(dir, plan, std::string(c.what) + ".gguf");
        const Loaded l = load_logged(path);
        EXPECT_FALSE(l.ctx) << c.what;
        EXPECT_NE(l.log.find(c.message), std::string::npos) << c.what << ": " << l.log;
        // The general line with the path has to appear besides the specific reason. Both are
        // looked up independently, so their order is not pinned.
        EXPECT_NE(l.log.find("cohere_v2: failed to load '" + path.string() + "'\n"), std::string::npos) << c.what;
    }

    // Architecture: another name, or none at all.
    for (const char * arch : {"cohere", ""}) {
        // A file with metadata only is enough, because the architecture is refused before tensors
        // matter. For the empty name the key is left out altogether, and the message then quotes
        // an empty string.
        gguf_context * g = gguf_init_empty();
        if (*arch) gguf_set_val_str(g, "general.architecture", arch);
        const fs::path path = dir / (std::string("arch-") + arch + ".gguf");
        ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
        gguf_free(g);
        const Loaded l = load_logged(path);
        EXPECT_FALSE(l.ctx);
        EXPECT_NE(l.log.find("cohere_v2: '" + path.string() + "' has architecture '" + arch + "', expected 'cohere-transcribe-v2'\n"),
                  std::string::npos) << l.log;
    }
    // The default vocabulary size against 16383 token strings.
    {
        // No vocabulary size is written, so the loader falls back to its default. The template has
        // three valid entries and the message counts them as 3, which leaves the token count as
        // the reason for the refusal.
        gguf_context * g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "cohere-transcribe-v2");
        std::vector<std::string> tokens(16383, "t");
        std::vector<const char *> ptrs;
        // The pointers refer to the strings inside tokens, so that vector must not grow or go away
        // before gguf_set_arr_str has read them.
        for (const auto & t : tokens) ptrs.push_back(t.c_str());
        gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
        const char * tmpl[] = {"<|a|>", "<|b|>", "<|c|>"};
        gguf_set_arr_str(g, "cohere_transcribe_v2.prompt_template", tmpl, 3);
        const fs::path path = dir / "vocab.gguf";
        ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
        gguf_free(g);
        const Loaded l = load_logged(path);
        EXPECT_FALSE(l.ctx);
        EXPECT_NE(l.log.find("cohere_v2: bad tokenizer/prompt metadata (vocab 16383, template 3)\n"), std::string::npos) << l.log;
    }
    // Here the failure comes from opening the file, one layer below the model loader, and the
    // loader still adds its own closing line.
    const Loaded missing = load_logged(dir / "absent.gguf");
    EXPECT_FALSE(missing.ctx);
    EXPECT_NE(missing.log.find("core_gguf: failed to open '" + (dir / "absent.gguf").string() + "' for metadata read\n"), std::string::npos);
    EXPECT_NE(missing.log.find("cohere_v2: failed to load '"), std::string::npos);
}

// Fused encoder tensors hold the separate ones stacked along their output
// rows; the encoder gives the same states either way.
TEST(ModelLoad, FusedEncoderTensorsMatchSeparateOnes) {
    TempDir dir;
    Plan plan;
    const fs::path separate = write_model(dir, plan, "separate.gguf");
    // The separate file is read back so that the fused file can be built from exactly the same
    // numbers. Only the layout of the tensors then differs between the two models.
    auto w = reference::read_weights(separate.string());
    Plan fused = plan;
    fused.enc_fused_ffn = fused.enc_fused_qkv = true;
    fused.values = w;
    // Plain concatenation stacks matrices by output row, because ggml stores the n_in values of
    // one row next to each other: with n_in = 16, output row r starts at index 16·r. The lookup
    // uses operator[], so a misspelt name would silently contribute nothing.
    auto cat = [&](std::initializer_list<std::string> names) {
        std::vector<float> out;
        for (const auto & n : names) out.insert(out.end(), w[n].begin(), w[n].end());
        return out;
    };
    // The order of the parts is part of the format: q, k, v for attention and gate before up for
    // the feed-forward. Swapping two parts of equal size would keep the shape valid and change
    // only the result.
    for (int i = 0; i < plan.enc_layers; ++i) {
        const std::string p = "enc.blk." + std::to_string(i) + ".";
        fused.values[p + "attn.qkv.weight"] = cat({p + "attn.q.weight", p + "attn.k.weight", p + "attn.v.weight"});
        for (const char * ff : {"ff1.", "ff2."}) {
            fused.values[p + ff + "gate_up.weight"] = cat({p + ff + "gate.weight", p + ff + "up.weight"});
            fused.values[p + ff + "gate_up.bias"] = cat({p + ff + "gate.bias", p + ff + "up.bias"});
        }
    }
    const fs::path joined = write_model(dir, fused, "fused.gguf");
    // Returns a value, so it has to use EXPECT: the ASSERT macros of googletest only work in
    // functions returning void.
    auto states = [](const fs::path & path) {
        Context ctx = load(path, 1);
        EXPECT_TRUE(ctx);
        // A layer may hold the separate gate or the fused tensor, but not both. The same check
        // therefore holds for either file.
        EXPECT_TRUE(ctx->model.enc[0].ff1_gate == nullptr || !ctx->model.enc[0].ff1_gate_up);
        // Both calls pass the same arguments, seed included, so the two models encode the same 40
        // frames.
        const auto mel = random_floats(static_cast<size_t>(ctx->model.hp.n_mels) * 40, 1.0f, 4);
        cohere_v2_encoder_output out;
        EXPECT_TRUE(cohere_v2_encode(ctx.get(), mel.data(), 40, out, true, true));
        return out.enc;
    };
    const auto want = states(separate);
    const auto got = states(joined);
    // The allowance follows the size of the states: if the largest magnitude is 2.0, it is 2e-5.
    // Exact equality is not asked for.
    EXPECT_LE(worst_ratio(got, want, 1e-5 * max_abs(want), 0), 1.0);
}

TEST(ModelLoad, TablesAndVocabulary) {
    TempDir dir;
    Plan plan;
    plan.ctc_vocab = false;
    plan.extra_pieces = {"<|en|>"};  // a second token with the text of a language token
    Context ctx = load(write_model(dir, plan), 1);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->model.ctc_blank, -1);
    EXPECT_EQ(ctx->model.token_ids.at("<|en|>"), 6);  // the lower id wins
    // The extra piece counts too, so the size in the hyper-parameters has to follow the real token
    // list.
    EXPECT_EQ(ctx->model.text.tokens.size(), ctx->model.hp.vocab_size);
    EXPECT_FALSE(ctx->model.text.token_map.count("<|endoftext|>"));  // control tokens stay out of the subword map
    EXPECT_TRUE(ctx->model.text.token_map.count("<0x41>"));
    EXPECT_EQ(ctx->model.text.casefold.at('Q'), "q");
    EXPECT_EQ(ctx->model.wb_dilations, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(ctx->model.repacked, 0);  // F32 matrices are not repacked
    EXPECT_EQ(ctx->model.mel_fb.size(), 32u * 257u);
}

TEST(ContextSwitches, DefaultsOnTheCpuAndOverrides) {
    TempDir dir;
    const fs::path path = write_model(dir, Plan{});
    {
        auto p = cohere_v2_context_default_params();
        p.use_gpu = false;
        const Loaded l = load_logged(path, p);
        // The defaults below hold only while no BRENVOX_COHERE_V2_ variable is set in the
        // environment of the test run, since those override them.
        ASSERT_TRUE(l.ctx);
        const auto * c = l.ctx.get();
        EXPECT_EQ(c->kind, cohere_v2_backend_kind::cpu);
        EXPECT_TRUE(c->direct_conv && c->enc_flash && c->fused_glu);
        // Joined with || under EXPECT_FALSE, so every one of these switches has to be off; a
        // failure does not tell which one was on.
        EXPECT_FALSE(c->gqa_broadcast || c->batch_beam || c->flash || c->step_cache || c->graph_cache || c->kstep_enabled);
        EXPECT_EQ(c->batch, 8);
        EXPECT_EQ(c->kstep, 0);
        EXPECT_EQ(c->kstep_batch, 0);
        EXPECT_EQ(c->step_cache_width, 16);
    }
    // The defaults of a Metal primary (no such device here: the decision alone).
    {
        // A default-constructed context without a model will do, as the switches depend on the
        // backend kind passed in and on the environment.
        cohere_v2_context metal;
        cohere_v2_read_switches(&metal, cohere_v2_backend_kind::metal);
        EXPECT_TRUE(metal.direct_conv && metal.gqa_broadcast && metal.batch_beam && metal.kstep_enabled);
        EXPECT_EQ(metal.batch, 8);
        EXPECT_EQ(metal.kstep, 4);
        EXPECT_EQ(metal.kstep_batch, 8);
        EXPECT_FALSE(metal.enc_flash || metal.fused_glu);
        cohere_v2_context other;
        cohere_v2_read_switches(&other, cohere_v2_backend_kind::other);
        EXPECT_EQ(other.batch, 1);
        EXPECT_FALSE(other.direct_conv || other.batch_beam);
    }
    // The values probe the limits. KSTEP 40 is cut to 16 and -3 raised to 0, and it counts as
    // enabled at 16 but not at 0 or 1. BATCH 0 and STEP_CACHE_WIDTH -4 both become 1. FLASH "00"
    // switches on, so a flag is not parsed as a number, while "0" does switch FUSED_GLU off.
    struct Case {
        const char * var;
        const char * value;
        std::function<void(const cohere_v2_context *)> check;
    } cases[] = {
        {"BRENVOX_COHERE_V2_KSTEP", "1", [](const cohere_v2_context * c) { EXPECT_EQ(c->kstep, 1); EXPECT_FALSE(c->kstep_enabled); }},
        {"BRENVOX_COHERE_V2_KSTEP", "40", [](const cohere_v2_context * c) { EXPECT_EQ(c->kstep, 16); EXPECT_TRUE(c->kstep_enabled); }},
        {"BRENVOX_COHERE_V2_KSTEP", "-3", [](const cohere_v2_context * c) { EXPECT_EQ(c->kstep, 0); EXPECT_FALSE(c->kstep_enabled); }},
        {"BRENVOX_COHERE_V2_BATCH", "0", [](const cohere_v2_context * c) { EXPECT_EQ(c->batch, 1); }},
        {"BRENVOX_COHERE_V2_BATCH", "1", [](const cohere_v2_context * c) { EXPECT_EQ(c->batch, 1); }},
        {"BRENVOX_COHERE_V2_FLASH", "00", [](const cohere_v2_context * c) { EXPECT_TRUE(c->flash); }},
        {"BRENVOX_COHERE_V2_ENC_FLASH", "", [](const cohere_v2_context * c) { EXPECT_TRUE(c->enc_flash); }},
        {"BRENVOX_COHERE_V2_FUSED_GLU", "0", [](const cohere_v2_context * c) { EXPECT_FALSE(c->fused_glu); }},
        {"BRENVOX_COHERE_V2_STEP_CACHE_WIDTH", "1", [](const cohere_v2_context * c) { EXPECT_EQ(c->step_cache_width, 1); }},
        {"BRENVOX_COHERE_V2_STEP_CACHE_WIDTH", "-4", [](const cohere_v2_context * c) { EXPECT_EQ(c->step_cache_width, 1); }},
    };
    for (const auto & c : cases) {
        // Has to exist before the load, because the switches are read while the context is
        // created. Its scope is one pass of the loop, so the cases stay separate.
        EnvGuard set(c.var, c.value);
        const Loaded l = load_logged(path);
        ASSERT_TRUE(l.ctx) << c.var;
        c.check(l.ctx.get());
    }
    auto p = cohere_v2_context_default_params();
    // Calls the init function directly, because load_logged would set the verbosity back to 0 and
    // the summary lines would be missing.
    p.verbosity = 1;
    testing::internal::CaptureStderr();
    Context verbose(cohere_v2_init_from_file(path.c_str(), &p));
    const std::string log = testing::internal::GetCapturedStderr();
    // use_gpu keeps its default of true here, yet the line names the CPU backend, so the test
    // expects a machine where no GPU backend is picked.
    EXPECT_NE(log.find("cohere_v2: encoder 2 x d=16, decoder 2 x d=32 (4/2 heads), vocab 368, 4 languages, backend CPU\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cohere_v2: options: direct_conv=1 gqa_broadcast=0 batch=8 batch_beam=0 graph_cache=0 flash=0 cross_f16=0\n"), std::string::npos);
    EXPECT_NE(log.find("cohere_v2: options: kstep=0 kstep_batch=0 step_cache=0 enc_flash=1 fused_glu=1 cpu_blas=0\n"), std::string::npos);
}

TEST(Prompt, LanguagesModesAndTemplate) {
    TempDir dir;
    Context ctx = load(write_model(dir, Plan{}), 1);
    ASSERT_TRUE(ctx);
    // Turns a refusal into the single value -1, which is no token id, so accepted and refused
    // prompts can be compared in the same way.
    auto ids = [&](const char * lang, const char * mode) {
        std::vector<int32_t> out;
        return cohere_v2_fill_prompt(ctx->model, lang, mode, out) ? out : std::vector<int32_t>{-1};
    };
    const auto & t = ctx->model.token_ids;
    const int32_t start = t.at("<|startoftranscript|>"), unk = t.at("<|unklang|>"), de = t.at("<|de|>");
    const int32_t clean = t.at("<|clean|>"), verbatim = t.at("<|verbatim|>");
    // The template gives three tokens: start, language, mode. "auto", an empty string and null all
    // select the unknown-language token, and an empty or null mode selects clean.
    EXPECT_EQ(ids("auto", nullptr), (std::vector<int32_t>{start, unk, clean}));
    EXPECT_EQ(ids("", ""), (std::vector<int32_t>{start, unk, clean}));
    EXPECT_EQ(ids(nullptr, "verbatim"), (std::vector<int32_t>{start, unk, verbatim}));
    EXPECT_EQ(ids("de", "clean"), (std::vector<int32_t>{start, de, clean}));
    EXPECT_EQ(ids("DE", "clean"), std::vector<int32_t>{-1});  // exact comparison
    EXPECT_EQ(ids("fr", "clean"), std::vector<int32_t>{-1});
    EXPECT_EQ(ids("de", "fancy"), std::vector<int32_t>{-1});
    // The buffer is one short on purpose. The call returns the full length 3 although only two ids
    // fit, so a caller can notice the cut by comparing the result with its capacity.
    int32_t two[2] = {0, 0};
    EXPECT_EQ(cohere_v2_build_prompt(ctx.get(), "de", nullptr, two, 2), 3);
    EXPECT_EQ(two[1], de);
    EXPECT_EQ(cohere_v2_build_prompt(ctx.get(), "xx", nullptr, two, 2), -1);
    EXPECT_EQ(cohere_v2_is_supported_language(ctx.get(), "auto"), 1);
    EXPECT_EQ(cohere_v2_is_supported_language(ctx.get(), nullptr), 1);
    EXPECT_EQ(cohere_v2_is_supported_language(ctx.get(), "ja"), 1);
    EXPECT_EQ(cohere_v2_is_supported_language(ctx.get(), "Ja"), 0);

    // Without a mode list any mode passes when its token exists; a template
    // entry with text around a placeholder is looked up as written.
    cohere_v2_model & m = ctx->model;
    // m refers to the model inside ctx, so these edits stay in force for everything after them.
    // That is why they come last in the test.
    m.modes.clear();
    std::vector<int32_t> out;
    EXPECT_TRUE(cohere_v2_fill_prompt(m, "de", "verbatim", out));
    testing::internal::CaptureStderr();
    // With the mode list gone, the unknown mode gets as far as the token lookup, and the message
    // names the finished token instead of the mode.
    EXPECT_FALSE(cohere_v2_fill_prompt(m, "de", "fancy", out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cohere_v2: prompt token '<|fancy|>' not in vocab\n");
    // The placeholder is replaced only when it makes up the whole entry. With " x" behind it the
    // entry stays unexpanded, so the message still shows {language}.
    m.prompt_template = {"<|startoftranscript|>", "<|{language}|> x"};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cohere_v2_fill_prompt(m, "de", nullptr, out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cohere_v2: prompt token '<|{language}|> x' not in vocab\n");
}

TEST(FlatInterface, DefaultsAccessorsAndBuffers) {
    const auto p = cohere_v2_context_default_params();
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.verbosity, 1);
    EXPECT_TRUE(p.use_gpu);
    EXPECT_EQ(p.max_new_tokens, 0);
    EXPECT_FALSE(p.timestamps);
    EXPECT_EQ(p.timing_method, 0);
    EXPECT_EQ(p.beam_size, 1);

    TempDir dir;
    Context ctx = load(write_model(dir, Plan{}), 1);
    ASSERT_TRUE(ctx);
    // Anything below 1 is raised to 1, so a beam size of zero or less can never be stored.
    for (int v : {0, 1, -5}) {
        cohere_v2_set_beam_size(ctx.get(), v);
        EXPECT_EQ(ctx->beam_size, 1) << v;
    }
    cohere_v2_set_beam_size(ctx.get(), 4);
    EXPECT_EQ(ctx->beam_size, 4);
    cohere_v2_set_beam_size(ctx.get(), 1);
    // The ids -1 and vocab_size lie just outside the valid range on either side. Both give an
    // empty string, not null, so callers can print the result unchecked.
    EXPECT_STREQ(cohere_v2_token_text(ctx.get(), -1), "");
    EXPECT_STREQ(cohere_v2_token_text(ctx.get(), cohere_v2_vocab_size(ctx.get())), "");
    EXPECT_STREQ(cohere_v2_token_text(ctx.get(), 3), "<|endoftext|>");
    EXPECT_EQ(cohere_v2_n_enc_layers(ctx.get()), 2);
    EXPECT_EQ(cohere_v2_n_mels(ctx.get()), 32);
    EXPECT_EQ(cohere_v2_d_dec(ctx.get()), 32);

    const auto samples = random_floats(16000, 0.5f, 2);
    int frames = -1;
    float * mel = cohere_v2_compute_mel(ctx.get(), samples.data(), 16000, &frames);
    ASSERT_TRUE(mel);
    // One frame per 160 samples, rounded down: 16000 / 160 = 100, while the 159 samples further
    // down give none.
    EXPECT_EQ(frames, 100);
    // The same frames as core_mel on the pre-emphasised samples.
    std::vector<float> y(samples);
    // Reads the previous value from samples, not from y, where it has already been filtered. Two
    // samples of 0.5 give 0.5 - 0.97 · 0.5 = 0.015 for the second; the first stays as it is. fma
    // rounds once, which matters because the comparison below is exact.
    for (size_t i = 1; i < y.size(); ++i) y[i] = std::fma(-0.97f, samples[i - 1], samples[i]);
    int direct = 0;
    const auto want = core_mel::compute(y.data(), 16000, ctx->model.window.data(), 400, ctx->model.mel_fb.data(), 257,
                                        cohere_v2_fft, cohere_v2_mel_params(ctx->model.hp), direct);
    EXPECT_EQ(std::vector<float>(mel, mel + 100 * 32), want);
    // The caller owns the returned buffer and releases it with free, not delete.
    std::free(mel);
    float * none = cohere_v2_compute_mel(ctx.get(), samples.data(), 159, &frames);
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(none);  // room for one value even without frames
    std::free(none);

    const auto enc = random_floats(static_cast<size_t>(cohere_v2_d_enc(ctx.get())) * 5, 1.0f, 3);
    const int32_t prompt[3] = {4, 6, 10};
    // Start values that no successful call would return, so it shows whether an output was
    // written.
    int n = -1, rows = -7;
    int32_t * ids = cohere_v2_decode_greedy(ctx.get(), enc.data(), 5, prompt, 3, 4, &n, nullptr, &rows);
    ASSERT_TRUE(ids);
    EXPECT_LE(n, 4);
    EXPECT_EQ(rows, -7);  // without a logits buffer the row count stays untouched
    float * logits = nullptr;
    // Overwrites n, so the row check below compares with the token count of this second run. There
    // is at least one row of logits per token.
    int32_t * again = cohere_v2_decode_greedy(ctx.get(), enc.data(), 5, prompt, 3, 4, &n, &logits, &rows);
    ASSERT_TRUE(again && logits);
    EXPECT_GE(rows, n);
    // The ids and the logits are separate allocations, so each needs its own free.
    std::free(ids);
    std::free(again);
    std::free(logits);
    // Freeing a null result must be harmless, so that callers can clean up after a refused
    // transcription without a check.
    cohere_v2_result_free(nullptr);
}

}  // namespace
