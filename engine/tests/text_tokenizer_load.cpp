// Reading vocabularies from model-file keys, and the piece lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "loader/loader.h"
#include "text_fixtures.h"

namespace {

using namespace text_test;
using transcribe::Tokenizer;
using transcribe::TokenizerKind;

// Smallest vocabulary that still loads. With no scores, types, merges or ids set, each test adds
// only the key it is about. The count of three matters: the malformed-key cases rely on it to tell
// an array of the right length from a short one.
SyntheticVocab three_pieces() {
    SyntheticVocab v;
    v.model = "unigram";
    // The literal is split because a hex escape takes in all the hex digits after it, so an "a"
    // straight after \x81 would become part of the escape.
    v.tokens = {"<unk>", "\xE2\x96\x81" "a", "b"};
    return v;
}

// A null context comes back as a status, so a caller may pass one without checking first.
TEST(TextTokenizerLoad, NullContext) {
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The model string picks the kind, and two strings share SENTENCEPIECE. The string is therefore
// kept beside the kind, as the kind alone cannot tell "unigram" from "bpe".
TEST(TextTokenizerLoad, ModelKinds) {
    const std::pair<const char *, TokenizerKind> cases[] = {
        {"unigram", TokenizerKind::SENTENCEPIECE},
        {"bpe", TokenizerKind::SENTENCEPIECE},
        {"gpt2", TokenizerKind::BYTE_LEVEL},
        {"char", TokenizerKind::RAW_BYTES},
    };
    for (const auto & [model, kind] : cases) {
        SyntheticVocab v = three_pieces();
        // Only the model changes, so "gpt2" is also loaded here without any merges, which load
        // accepts.
        v.model = model;
        const Tokenizer tok = make_tokenizer(v);
        EXPECT_EQ(tok.kind, kind) << model;
        EXPECT_EQ(tok.model, model);
    }
}

// Every malformed key refuses the load with its status.
TEST(TextTokenizerLoad, MalformedKeys) {
    // One fault per case: change edits a context that would otherwise load, so the status can be
    // put down to that edit alone.
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> change;
        transcribe_status status;
    };
    // Lengths are chosen against the three tokens. A three-element array has the right length, so
    // only its element type can be refused; a two-element array of the right type can only be
    // refused for its length.
    const int32_t two_ints[] = {1, 1};
    const int32_t three_ints[] = {1, 1, 1};
    const float three_floats[] = {0.f, 0.f, 0.f};
    const float two_floats[] = {0.f, 0.f};
    // An absent key and an empty array are not the same. Scores, types and merges may be missing,
    // but a token_type array that is present with 0 entries for 3 tokens is refused. An unknown
    // model string has a status of its own, apart from the load errors. The lambdas with [&]
    // borrow the arrays above, which outlive the loop that runs them.
    const Case cases[] = {
        {"model absent", [](gguf_context * c) { gguf_remove_key(c, "tokenizer.ggml.model"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"model not a string", [](gguf_context * c) { gguf_set_val_u32(c, "tokenizer.ggml.model", 1); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"model unknown", [](gguf_context * c) { gguf_set_val_str(c, "tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
        {"pre not a string", [](gguf_context * c) { gguf_set_val_i32(c, "tokenizer.ggml.pre", 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens absent", [](gguf_context * c) { gguf_remove_key(c, "tokenizer.ggml.tokens"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens empty", [](gguf_context * c) { gguf_set_arr_str(c, "tokenizer.ggml.tokens", nullptr, 0); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens not strings",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, three_ints, 3); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"tokens a plain string", [](gguf_context * c) { gguf_set_val_str(c, "tokenizer.ggml.tokens", "a"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores not floats",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_INT32, three_ints, 3); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores short",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, two_floats, 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"scores a scalar", [](gguf_context * c) { gguf_set_val_f32(c, "tokenizer.ggml.scores", 1.f); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"types not int32",
         [&](gguf_context * c) {
             gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, three_floats, 3);
         },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"types short",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, two_ints, 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"types empty",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, two_ints, 0); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"merges not strings",
         [&](gguf_context * c) { gguf_set_arr_data(c, "tokenizer.ggml.merges", GGUF_TYPE_INT32, two_ints, 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"bos id a string", [](gguf_context * c) { gguf_set_val_str(c, "tokenizer.ggml.bos_token_id", "1"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"blank id a float", [](gguf_context * c) { gguf_set_val_f32(c, "tokenizer.ggml.blank_token_id", 1.f); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case & c : cases) {
        // Built anew for each case, since change alters the context in place and one fault would
        // otherwise carry over into the next case.
        GgufPtr ctx = make_gguf(three_pieces());
        c.change(ctx.get());
        Tokenizer tok;
        EXPECT_EQ(tok.load(ctx.get()), c.status) << c.what;
    }
}

// A merge is split at the first space found after its first byte, and stored as left, 0x1F, right,
// with its index in the list as the rank. Skipping the first byte lets a space be a left part: "
// x" gives " " and "x", while " x" has no space left to split on and is refused.
TEST(TextTokenizerLoad, MergeSplitting) {
    struct Case {
        std::vector<std::string> merges;
        transcribe_status status;
        std::vector<std::pair<std::string, int32_t>> keys;  // left, right -> rank
        // Compared only for a refused load; successful cases leave it at the default.
        std::string log = "";
    };
    // The key literals are split after \x1F because b and c are hex digits and would be read as
    // part of the escape.
    const Case cases[] = {
        {{"a b", "ab c"}, TRANSCRIBE_STATUS_OK, {{"a\x1F" "b", 0}, {"ab\x1F" "c", 1}}},
        {{"a b c"}, TRANSCRIBE_STATUS_OK, {{"a\x1F" "b c", 0}}},  // the right part keeps the second space
        {{"  x"}, TRANSCRIBE_STATUS_OK, {{" \x1F" "x", 0}}},      // a space piece on the left
        {{"a b", "a b"}, TRANSCRIBE_STATUS_OK, {{"a\x1F" "b", 0}}},  // the lowest rank wins
        {{"a b", " x"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, {},
         "tokenizer.load: merge 1 has no space separator: \" x\""},
        {{"ab"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, {}, "tokenizer.load: merge 0 has no space separator: \"ab\""},
        {{""}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, {}, "tokenizer.load: merge 0 has no space separator: \"\""},
    };
    for (const Case & c : cases) {
        SyntheticVocab v = three_pieces();
        v.model = "gpt2";
        v.merges = c.merges;
        GgufPtr ctx = make_gguf(v);
        LogCapture log;
        Tokenizer tok;
        // An ASSERT, so that a load with the wrong status does not go on to the checks of its
        // ranks or log lines.
        ASSERT_EQ(tok.load(ctx.get()), c.status) << testing::PrintToString(c.merges);
        if (c.status != TRANSCRIBE_STATUS_OK) {
            // A refusal logs exactly one line. The ASSERT also guards the indexing of lines()[0]
            // below.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].text, c.log);
            continue;
        }
        // The size check catches entries the expected keys do not name. Repeating "a b" gives one
        // entry, not two, and it keeps rank 0 from the first occurrence.
        EXPECT_EQ(tok.merge_ranks.size(), c.keys.size());
        for (const auto & [key, rank] : c.keys) {
            ASSERT_EQ(tok.merge_ranks.count(key), 1u) << testing::PrintToString(key);
            EXPECT_EQ(tok.merge_ranks.at(key), rank);
        }
    }
}

// Without the key the name falls back to "qwen2". A name that is present is kept as it stands,
// even one like "mystery", so a successful load does not show that the pre-tokenizer is a known
// one.
TEST(TextTokenizerLoad, PreTokenizerName) {
    struct Case {
        std::optional<std::string> pre;
        std::string want;
    };
    const Case cases[] = {{std::nullopt, "qwen2"}, {"", ""}, {"tekken", "tekken"}, {"mystery", "mystery"}};
    for (const Case & c : cases) {
        SyntheticVocab v = three_pieces();
        v.pre = c.pre;
        EXPECT_EQ(make_tokenizer(v).pre, c.want);
    }
}

// Absent optional keys leave empty arrays and ids of -1. The marker cannot be 0, because 0 is a
// real id, as unknown_id shows in the second half.
TEST(TextTokenizerLoad, OptionalArraysAndIds) {
    SyntheticVocab v = three_pieces();
    const Tokenizer bare = make_tokenizer(v);
    EXPECT_TRUE(bare.scores.empty());
    EXPECT_TRUE(bare.token_types.empty());
    EXPECT_TRUE(bare.merge_ranks.empty());
    EXPECT_EQ(bare.unknown_id, -1);
    EXPECT_EQ(bare.bos_id, -1);
    EXPECT_EQ(bare.eos_id, -1);
    EXPECT_EQ(bare.blank_id, -1);

    v.scores = {0.f, -1.f, -2.f};
    v.types = {2, 1, 1};
    v.unknown_id = 0;
    v.bos_id = 1;
    v.eos_id = 2;
    GgufPtr ctx = make_gguf(v);
    // Set on the finished context because the key has to be written with an unsigned type here.
    gguf_set_val_u32(ctx.get(), "tokenizer.ggml.blank_token_id", 2);  // unsigned ids are read too
    Tokenizer tok;
    ASSERT_EQ(tok.load(ctx.get()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.scores, (std::vector<float>{0.f, -1.f, -2.f}));
    EXPECT_EQ(tok.token_types, (std::vector<int32_t>{2, 1, 1}));
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, 2);
}

// A second load must leave nothing of the first behind. The second vocabulary has neither types
// nor merges, so whatever remained in those fields could only be stale.
TEST(TextTokenizerLoad, ReloadReplacesTheVocabulary) {
    SyntheticVocab first = three_pieces();
    first.types = {2, 1, 1};
    first.model = "gpt2";
    first.merges = {"a b"};
    Tokenizer tok = make_tokenizer(first);
    // Added by hand and not read from a key, so it checks that load also clears the pieces
    // registered at run time.
    tok.add_special_piece("<x>", 7);

    SyntheticVocab second;
    second.model = "unigram";
    second.tokens = {"c"};
    const GgufPtr ctx = make_gguf(second);
    ASSERT_EQ(tok.load(ctx.get()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.tokens, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(tok.token_types.empty());
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_EQ(tok.find("<x>"), -1);
    // "b" had id 2 in the first vocabulary; a lookup map that was extended instead of rebuilt
    // would still return it.
    EXPECT_EQ(tok.find("b"), -1);
    EXPECT_EQ(tok.find("c"), 0);
}

// Lookup by text and lookup by id are not inverses when pieces repeat: token(2) is "a", but
// find("a") gives 0. The later duplicate keeps its id and its text, so the numbering does not
// shift.
TEST(TextTokenizerLoad, DuplicatePiecesKeepTheLowestId) {
    SyntheticVocab v;
    v.model = "char";
    v.tokens = {"a", "b", "a"};
    const Tokenizer tok = make_tokenizer(v);
    EXPECT_EQ(tok.find("a"), 0);
    EXPECT_EQ(tok.token(2), "a");
}

// Takes the vocabulary through a real file and the loader, where the other tests load from a
// context in memory, then encodes and decodes with it.
TEST(TextTokenizerLoad, FromModelFile) {
    const auto path = std::filesystem::temp_directory_path() / "ossler_text_tokenizer.gguf";
    GgufPtr ctx = make_gguf(byte_level_vocab({{"h", "i"}}, "gpt2"));
    gguf_set_val_str(ctx.get(), "general.architecture", "tiny");
    // The last argument is gguf's only_meta flag; false writes the whole file and not just the
    // metadata.
    ASSERT_TRUE(gguf_write_to_file(ctx.get(), path.c_str(), false));

    transcribe::Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), TRANSCRIBE_STATUS_OK);
    Tokenizer tok;
    ASSERT_EQ(tok.load(loader.gguf), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode("hi hi", ids), TRANSCRIBE_STATUS_OK);
    // The single merge joins h and i, while the space takes part in no merge and stays a piece of
    // its own in its byte-map form. Decoding turns that form back into a plain space.
    EXPECT_EQ(pieces(tok, ids), (std::vector<std::string>{"hi", mapped(" "), "hi"}));
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "hi hi");
    std::filesystem::remove(path);
}

TEST(TextTokenizerLookups, TokenFindAndSpecials) {
    SyntheticVocab v;
    v.model = "unigram";
    v.tokens = {"<unk>", "<s>", "</s>", "<|en|>", "hello", "<unk>x"};
    v.types = {2, 3, 3, 3, 1, 1};
    // Points at "<unk>x", a piece with ordinary type 1 and not the text "<unk>", so that only this
    // id can make it strippable.
    v.unknown_id = 5;
    Tokenizer tok = make_tokenizer(v);

    EXPECT_EQ(tok.token(4), "hello");
    // Valid ids are 0 to 5. The values tried are one below, one past the end and one far beyond
    // it; each gives an empty text.
    for (int32_t id : {-1, 6, 1 << 30}) EXPECT_EQ(tok.token(id), "") << id;

    // Type 3 is what counts as control here. The unknown piece, type 2, does not, and ids out of
    // range answer false.
    const std::pair<int32_t, bool> control[] = {{0, false}, {1, true}, {3, true}, {4, false}, {-1, false}, {6, false}};
    for (auto [id, want] : control) EXPECT_EQ(tok.is_control(id), want) << id;

    // Wider than is_control: it also takes in id 0, the "<unk>" piece, and id 5, which is the
    // unknown id. The ordinary piece 4 stays out.
    const std::pair<int32_t, bool> strippable[] = {
        {0, true}, {1, true}, {3, true}, {4, false}, {5, true}, {-1, false}, {-7, false}, {6, false},
    };
    for (auto [id, want] : strippable) EXPECT_EQ(tok.is_strippable_special(id), want) << id;

    // Added pieces come second to the vocabulary, so 9 is never returned for "hello". Among added
    // pieces the last one wins, 11 over 10, which is the reverse of the rule for duplicates within
    // a vocabulary.
    tok.add_special_piece("hello", 9);
    tok.add_special_piece("<|nospeech|>", 10);
    tok.add_special_piece("<|nospeech|>", 11);
    EXPECT_EQ(tok.find("hello"), 4);  // the vocabulary wins
    EXPECT_EQ(tok.find("<|nospeech|>"), 11);
    EXPECT_EQ(tok.find("missing"), -1);
}

// With neither types nor an unknown id, the text "<unk>" alone makes a piece strippable. It does
// not make it a control piece.
TEST(TextTokenizerLookups, UnknownPieceTextWithoutTypes) {
    SyntheticVocab v;
    v.model = "char";
    v.tokens = {"a", "<unk>"};
    const Tokenizer tok = make_tokenizer(v);
    EXPECT_FALSE(tok.is_strippable_special(0));
    EXPECT_TRUE(tok.is_strippable_special(1));
    EXPECT_FALSE(tok.is_control(1));
}

// Whether text can be encoded depends on more than the kind: a byte-level vocabulary needs merges,
// raw bytes need none, and a unigram model or a tokenizer that was never loaded has no encoder.
TEST(TextTokenizerLookups, HasEncoder) {
    SyntheticVocab gpt2 = byte_level_vocab({{"a", "b"}});
    SyntheticVocab gpt2_bare = byte_level_vocab({});
    SyntheticVocab chars = three_pieces();
    chars.model = "char";
    SyntheticVocab unigram = three_pieces();
    EXPECT_TRUE(make_tokenizer(gpt2).has_encoder());
    EXPECT_FALSE(make_tokenizer(gpt2_bare).has_encoder());
    EXPECT_TRUE(make_tokenizer(chars).has_encoder());
    EXPECT_FALSE(make_tokenizer(unigram).has_encoder());
    EXPECT_FALSE(Tokenizer().has_encoder());
}

TEST(TextTokenizerLookups, DecodeOnlyRawBytes) {
    Tokenizer tok = make_tokenizer(byte_level_vocab({{"a", "b"}}, "gpt2"));
    // Registered before the failing call so that the checks can tell an untouched tokenizer from
    // one that was cleared first and then refused.
    tok.add_special_piece("<old>", 1);

    // An empty token list is refused before any state changes: the kind, the 257 pieces and the
    // added "<old>" are all still in place.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {}), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tok.kind, TokenizerKind::BYTE_LEVEL);
    EXPECT_EQ(tok.tokens.size(), 257u);
    EXPECT_EQ(tok.find("<old>"), 1);

    Tokenizer::DecodeOnlySpecials specials;
    specials.eos_id = 2;
    specials.bos_id = 1;
    // The two bytes of U+00E9 are separate pieces, neither of them valid UTF-8 alone. Decoding
    // joins raw bytes, so ids 0, 1, 2 give "x" followed by the whole character. "x" appears twice
    // to show that the lowest id wins on this path too.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"x", "\xC3", "\xA9", "x"}, specials), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::RAW_BYTES);
    EXPECT_EQ(tok.model, "");
    EXPECT_EQ(tok.pre, "");
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_EQ(tok.find("<old>"), -1);
    EXPECT_EQ(tok.find("x"), 0);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.bos_id, 1);
    // Not set in specials, so it stays at the -1 that means absent.
    EXPECT_EQ(tok.unknown_id, -1);
    const int32_t ids[] = {0, 1, 2};
    EXPECT_EQ(tok.decode(ids, 3), "x\xC3\xA9");
    // Id 4 lies just past the four pieces; special pieces can still be added after a decode-only
    // load.
    tok.add_special_piece("<|endoftext|>", 4);
    EXPECT_EQ(tok.find("<|endoftext|>"), 4);
}

}  // namespace
