// The funasr_nano chat prompt: the system turn, a user turn with the
// optional hotword list and the transcription instruction, one placeholder
// per audio token at the end of that turn, and the assistant opener.
#include <cstring>

#include "arch/funasr_nano/funasr_nano.h"
#include "text/prompting.h"

namespace transcribe::funasr_nano {

namespace {

const char * const k_header =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// "Use the context to transcribe more accurately; without context we leave
// it blank.", "**Context:**", "Hotword list: [".
const char * const k_hotword_preamble =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";
const char * const k_instruction = "语音转写";        // "transcribe"
const char * const k_instruction_to = "语音转写成";   // "transcribe into" + the language
const char * const k_no_itn = "，不进行文本规整";     // ", without text normalisation"
const char * const k_instruction_end = "：";
const char * const k_assistant = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

bool resolve_use_itn(const FunAsrNanoModel & m, const transcribe_run_params * params) {
    if (params && params->itn == TRANSCRIBE_TOGGLE_OFF) return false;
    if (params && params->itn == TRANSCRIBE_TOGGLE_ON) return true;
    return m.variant == k_itn_variant;
}

transcribe_status fit_hotwords(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                               const char * tag, prompting::FittedPrompt & out) {
    out = prompting::FittedPrompt{};
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty()) return TRANSCRIBE_STATUS_OK;
    prompting::TermsFormat format;
    format.prefix = k_hotword_preamble;
    format.separator = ", ";
    format.suffix = "]\n";
    return prompting::fit_terms_and_context(tok, terms, format, std::string(), budget, tag, out);
}

transcribe_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                            std::vector<int32_t> & ids) {
    static const char * const kStart = "<|im_start|>";
    static const char * const kEnd = "<|im_end|>";
    std::vector<int32_t> part;
    size_t at = 0;
    while (at < text.size()) {
        const size_t s = text.find(kStart, at), e = text.find(kEnd, at);
        const size_t next = std::min(s, e);
        if (next == std::string::npos) break;
        if (next > at) {
            const transcribe_status st = tok.encode(text.substr(at, next - at), part);
            if (st) return st;
            ids.insert(ids.end(), part.begin(), part.end());
        }
        const bool is_start = next == s;
        ids.push_back(is_start ? chat.im_start : chat.im_end);
        at = next + std::strlen(is_start ? kStart : kEnd);
    }
    if (at < text.size()) {
        const transcribe_status st = tok.encode(text.substr(at), part);
        if (st) return st;
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat,
                                           const std::string & hotword_text, const char * language, bool use_itn,
                                           int32_t n_audio, std::vector<int32_t> & ids, int32_t & prefix_len) {
    ids.clear();
    prefix_len = 0;
    // The language is written into the instruction as it stands, where a chat
    // marker would end the user turn: a language holding a control piece is
    // no language this model can be asked for.
    if (language && *language && prompting::check_plain_text(tok, language, "funasr_nano prompt: language")) {
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::string user = hotword_text;
    if (language && *language) {
        user += k_instruction_to;
        user += language;
    } else {
        user += k_instruction;
    }
    if (!use_itn) user += k_no_itn;
    user += k_instruction_end;
    transcribe_status st = encode_with_chat_specials(tok, chat, std::string(k_header) + user, ids);
    if (st) return st;
    prefix_len = static_cast<int32_t>(ids.size());
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), 0);
    return encode_with_chat_specials(tok, chat, k_assistant, ids);
}

}  // namespace transcribe::funasr_nano
