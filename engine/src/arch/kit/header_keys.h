// The keys a model file opens with, read the same way by every family that
// has a tokenizer: the capability flags, the languages, the tokenizer. Two
// readers: read_header_keys words each refusal with the family's tag;
// read_model_header adds no message to what the key readers log.
#pragma once

#include "core/log.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::kit {

// Each refusal is logged with the family's `tag` and its status returned.
template <typename Model>
transcribe_status read_header_keys(const gguf_context * g, const char * tag, Model & m) {
    transcribe_status st = read_capability_kv(g, m.caps);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: stt.capability.* keys must be BOOL", tag);
        return st;
    }
    st = read_languages_kv(g, m);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: language keys have wrong type", tag);
        return st;
    }
    st = m.tok.load(g);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tokenizer could not be read (%s)", tag, transcribe_status_string(st));
    }
    return st;
}

// The languages start empty, then the capability keys, the language keys and
// the tokenizer are read. The first failing step's status, with no message of
// its own.
template <typename Model>
transcribe_status read_model_header(const Loader & loader, Model & m) {
    m.set_languages({});
    transcribe_status st = read_capability_kv(loader.gguf, m.caps);
    if (st) return st;
    if ((st = read_languages_kv(loader.gguf, m))) return st;
    return m.tok.load(loader.gguf);
}

}  // namespace transcribe::kit
