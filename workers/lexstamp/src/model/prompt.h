// The decoder prompt: the model's template of token texts with the
// placeholders "<|{language}|>" and "<|{transcript_mode}|>" (whole entries
// only) turned into token ids.
#pragma once

#include <cstdint>
#include <vector>

#include "model/context.h"

// True when every template entry became an id; a language or mode the model
// does not list fails without a message, a text that is no token after
// "cohere_v2: prompt token '%s' not in vocab".
bool cohere_v2_fill_prompt(const cohere_v2_model & m, const char * language, const char * mode, std::vector<int32_t> & ids);
