// The model loader of a cohere-transcribe-v2 GGUF file.
#pragma once

#include "ggml-backend.h"
#include "gguf.h"
#include "model/context.h"

// Fills the model half of a new context (holding the defaults) from the file
// and places the weights on the back end; false after its messages.
bool cohere_v2_load_model(cohere_v2_model & model, const char * path, ggml_backend_t backend);

// Reads every hyper-parameter key into the record (absent keys and keys of
// another type keep the field's value).
void cohere_v2_read_hparams(const gguf_context * g, cohere_v2_hparams & hp);
