// The voxtral prompts: transcription (with an optional "lang:" hint),
// translation and free instruction, all with the audio at position 3; and
// the decoding figures of a run.
#include <algorithm>
#include <cstring>

#include "arch/voxtral/voxtral.h"
#include "core/log.h"
#include "text/prompting.h"

namespace transcribe::voxtral {

// Maps a language code to the English name used in the translation instruction. The array's size
// is fixed at 8, so a new entry needs the bound changed as well.
const LanguageName k_lang_names[8] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// A null or empty target means English. "de" gives "Translate this to German."; a target outside
// the table is used as written, so "sv" gives "Translate this to sv." The comparison is exact, so
// "DE" is not recognised as German.
std::string translation_instruction(const char * target) {
    std::string name = "English";
    if (target && *target) {
        name = target;
        for (const LanguageName & l : k_lang_names) {
            if (std::strcmp(l.code, target) == 0) name = l.name;
        }
    }
    return "Translate this to " + name + ".";
}

// Tells whether the run needs the instruction prompt, with its text in out. An instruct task with
// a null prompt returns false and leaves out empty, as does any other task except translation.
bool instruct_instruction(const transcribe_run_params * params, std::string & out) {
    out.clear();
    if (!params) return false;
    if (params->task == TRANSCRIBE_TASK_INSTRUCT && params->prompt) {
        out = params->prompt;
        return true;
    }
    if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        out = translation_instruction(params->target_language);
        return true;
    }
    return false;
}

namespace {

// Three control tokens come before the audio, which is why both builders report audio_start as 3.
// The n_audio placeholders hold the places of the encoder's rows, so the count must match what
// encode_utterance returned.
void audio_head(const VoxtralModel & m, int32_t n_audio, std::vector<int32_t> & ids) {
    const PromptSpecials & sp = m.specials;
    ids.assign({sp.bos, sp.inst, sp.begin_audio});
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hp.audio_token_id);
}

}  // namespace

// The hint, if given, goes between the closing instruction token and the transcribe token. n_after
// counts what follows the audio: 2 without a hint, or 2 plus the hint's tokens.
transcribe_status build_transcription_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                             std::vector<int32_t> & ids, int32_t & audio_start, int32_t & n_after) {
    audio_head(m, n_audio, ids);
    ids.push_back(m.specials.inst_end);
    if (language && *language) {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> lang;
        const transcribe_status st = m.tok.encode(text, lang);
        if (st) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return st;
        }
        ids.insert(ids.end(), lang.begin(), lang.end());
    }
    ids.push_back(m.specials.transcribe);
    audio_start = 3;
    n_after = static_cast<int32_t>(ids.size()) - 3 - n_audio;
    return TRANSCRIBE_STATUS_OK;
}

// The text is encoded first, so ids is untouched if that fails. Here the words precede the closing
// token and no transcribe token follows: 12 word tokens give n_after = 13.
transcribe_status build_instruct_prompt(const VoxtralModel & m, const std::string & text, int32_t n_audio,
                                        std::vector<int32_t> & ids, int32_t & audio_start, int32_t & n_after) {
    std::vector<int32_t> words;
    const transcribe_status st = prompting::encode_plain(m.tok, text, words, "prompt");
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    audio_head(m, n_audio, ids);
    ids.insert(ids.end(), words.begin(), words.end());
    ids.push_back(m.specials.inst_end);
    audio_start = 3;
    n_after = static_cast<int32_t>(ids.size()) - 3 - n_audio;
    return TRANSCRIBE_STATUS_OK;
}

DecodeFigures decode_figures(int32_t requested_ctx, int32_t max_positions, int32_t T, int32_t n_audio, bool instruct) {
    DecodeFigures f;
    f.L = audio_lm::context_cap(requested_ctx, max_positions);
    // The output is allowed as many tokens as the audio has, or the reserve if that is larger, cut
    // to the room left. With L = 1000, T = 900 and n_audio = 375, G is 100; a prompt that fills
    // the context gives 0.
    f.G = std::max(0, std::min(std::max(n_audio, k_output_reserve), f.L - T));
    // An instruction's answer need not follow the audio's length, so it may use all the room left.
    f.B = instruct ? std::max(0, f.L - T) : f.G;
    return f;
}

// T counts the whole prompt, audio included: 750 audio tokens in a prompt of 755 are reported as
// 750 + 5.
void log_too_long(const char * who, int32_t n_audio, int32_t T, int32_t L) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. generation "
            "reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
            who, n_audio, T - n_audio, L, T + k_output_reserve);
}

}  // namespace transcribe::voxtral
