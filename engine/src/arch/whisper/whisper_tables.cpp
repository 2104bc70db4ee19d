/*
 * Holds the constant tables and derives the special token ids from the vocabulary size, with no
 * file or model access. special_ids_for_vocab fills a SpecialIds, and suppress_tail then reads its
 * fields to list the control tokens to be suppressed. The header has to be included here, since
 * its extern declarations give these const objects external linkage.
 */
#include "arch/whisper/whisper_tables.h"

namespace transcribe::whisper {

// Position is meaning here: "en" is token 50259 and "yue" would be 50358. With n = 51865 that last
// id is already translate, so the hundredth code has a token of its own only from 51866 up.
const char * const k_whisper_lang_codes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// These ids fit the multilingual vocabulary only; the English table departs from them after 93, so
// the two cannot be swapped.
const std::vector<int32_t> k_whisper_multilingual_non_speech_tokens = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254,
};

const std::vector<int32_t> k_whisper_english_non_speech_tokens = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146,
};

SpecialIds special_ids_for_vocab(int32_t n) {
    SpecialIds s;
    s.multilingual = n >= 51865;
    if (s.multilingual) {
        s.eot = 50257;
        s.sot = 50258;
        // Ids after the languages are counted back from the end, so an added language shifts them
        // all: ts_begin is 50364 for n = 51865 and 50365 for 51866, leaving 1501 timestamps either
        // way.
        s.translate = n - 1507;
        s.transcribe = n - 1506;
        s.solm = n - 1505;
        s.prev = n - 1504;
        s.nospeech = n - 1503;
        s.no_timestamps = n - 1502;
        s.ts_begin = n - 1501;
        s.first_language = 50259;
    } else {
        // The English-only ids are fixed whatever n is; translate, transcribe and first_language
        // keep their -1 defaults.
        s.eot = 50256;
        s.sot = 50257;
        s.solm = 50359;
        s.prev = 50360;
        s.nospeech = 50361;
        s.no_timestamps = 50362;
        s.ts_begin = 50363;
    }
    return s;
}

// Neither eot nor no_timestamps is listed; the latter is masked by apply_whisper_timestamp_rules
// when timestamps are on.
std::vector<int32_t> SpecialIds::suppress_tail() const {
    if (multilingual) return {sot, translate, transcribe, solm, prev, nospeech};
    return {sot, 50357, 50358, solm, prev, nospeech};
}

}  // namespace transcribe::whisper
