// Exception containment at the engine's entry points.
#pragma once

#include <exception>
#include <new>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe {

// Runs fn and turns an escaping exception into a status, logged as
// TRANSCRIBE_LOG_ERROR with the entry point's name: OUT_OF_MEMORY for out of memory, anything else BACKEND_ERROR.
template <typename Fn>
transcribe_status guarded(const char * entry, Fn && fn) {
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
}

// The same for teardown: logged as TRANSCRIBE_LOG_WARN, nothing returned.
template <typename Fn>
void guarded_teardown(const char * entry, Fn && fn) noexcept {
    try {
        fn();
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", entry, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown", entry);
    }
}

}  // namespace transcribe
