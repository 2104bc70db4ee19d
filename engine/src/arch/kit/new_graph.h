// A compute graph for one build, and the error line when ggml cannot make it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "core/log.h"
#include "ggml.h"

namespace transcribe::kit {

// A graph in `ctx` with room for `size` nodes and no gradients. When none can
// be made, the printf-style `failure` is logged at error level and null comes
// back for the caller to give up its build.
inline ggml_cgraph * new_graph(ggml_context * ctx, size_t size, const char * failure, ...)
    __attribute__((format(printf, 3, 4)));

inline ggml_cgraph * new_graph(ggml_context * ctx, size_t size, const char * failure, ...) {
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, size, false);
    if (!graph) {
        va_list ap;
        va_start(ap, failure);
        log_vmsg(TRANSCRIBE_LOG_ERROR, failure, ap);
        va_end(ap);
    }
    return graph;
}

}  // namespace transcribe::kit
