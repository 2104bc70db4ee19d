/*
 * Turns the model's prompt template into decoder token ids, and answers whether a language may be
 * asked for. Language and mode are settled before the template is walked, so a refused one leaves
 * the caller's ids as they were. The C functions at the end wrap this for callers that hold a
 * context.
 */
#include "model/prompt.h"

#include <algorithm>
#include <cstdio>
#include <string>

bool cohere_v2_fill_prompt(const cohere_v2_model & m, const char * language, const char * mode, std::vector<int32_t> & ids) {
    std::string lang_token;
    if (language && *language && std::string(language) != "auto") {
        if (std::find(m.languages.begin(), m.languages.end(), language) == m.languages.end()) return false;
        lang_token = std::string("<|") + language + "|>";
    } else {
        lang_token = m.auto_language_token;
    }
    std::string chosen;
    if (mode && *mode) {
        chosen = mode;
    } else {
        // With no mode given the first listed one wins; a model that lists none gets "verbatim"
        // and accepts whatever mode is named.
        chosen = m.modes.empty() ? "verbatim" : m.modes.front();
    }
    if (!m.modes.empty() && std::find(m.modes.begin(), m.modes.end(), chosen) == m.modes.end()) return false;
    ids.clear();
    for (const std::string & entry : m.prompt_template) {
        std::string text = entry;
        if (entry == "<|{language}|>") {
            text = lang_token;
        } else if (entry == "<|{transcript_mode}|>") {
            text = "<|" + chosen + "|>";
        }
        auto it = m.token_ids.find(text);
        if (it == m.token_ids.end()) {
            std::fprintf(stderr, "%s: prompt token '%s' not in vocab\n", "cohere_v2", text.c_str());
            return false;
        }
        ids.push_back(it->second);
    }
    return true;
}

extern "C" {

// Returns the full prompt length even when capacity is smaller or ids is null, so a first call can
// size the buffer.
int cohere_v2_build_prompt(cohere_v2_context * ctx, const char * language, const char * mode, int32_t * ids, int capacity) {
    std::vector<int32_t> prompt;
    if (!cohere_v2_fill_prompt(ctx->model, language, mode, prompt)) return -1;
    const int n = static_cast<int>(prompt.size());
    for (int i = 0; i < std::min(capacity, n) && ids; ++i) ids[i] = prompt[i];
    return n;
}

// Null, empty and "auto" count as supported, matching what the prompt builder accepts.
int cohere_v2_is_supported_language(cohere_v2_context * ctx, const char * language) {
    if (!language || !*language || std::string(language) == "auto") return 1;
    const auto & l = ctx->model.languages;
    return std::find(l.begin(), l.end(), language) != l.end() ? 1 : 0;
}

}  // extern "C"
