// Handing a failed step's status back to the caller.
#pragma once

#include "transcribe.h"

// Evaluates `expr` (a transcribe_status) once and returns it from the
// calling function unless it is TRANSCRIBE_STATUS_OK. It is a macro only
// because it returns from the caller; every loader and runner uses this one.
#define TRANSCRIBE_TRY(expr)                                                                              \
    do {                                                                                                  \
        if (const transcribe_status transcribe_try_st_ = (expr); transcribe_try_st_ != TRANSCRIBE_STATUS_OK) \
            return transcribe_try_st_;                                                                    \
    } while (0)
