// Registration helpers of the profiles whose tiny and real-size files come
// from the same family writer; kept out of modelwriter.h, which every test
// includes.
#pragma once

#include <functional>

#include "modelwriter.h"

namespace modelwriter {

// The build of a profile whose tiny file takes the defaults of `Tiny` and
// whose real-size file has a builder of its own.
template <class Tiny>
std::function<void(GgufBuilder &, const ProfileOptions &)> tiny_or_real(void (*tiny)(GgufBuilder &, const Tiny &),
                                                                         void (*real)(GgufBuilder &)) {
    return [tiny, real](GgufBuilder & b, const ProfileOptions & o) {
        if (o.real_size) {
            real(b);
        } else {
            tiny(b, Tiny{});
        }
    };
}

// The build of a profile that writes its plan's defaults as the tiny file and
// the plan `real` returns as the real-size one.
template <class Plan>
std::function<void(GgufBuilder &, const ProfileOptions &)> plan_or_real(void (*build)(GgufBuilder &, const Plan &),
                                                                         Plan (*real)()) {
    return [build, real](GgufBuilder & b, const ProfileOptions & o) { build(b, o.real_size ? real() : Plan{}); };
}

// The build of a profile that writes the plan `tiny` returns as the tiny file
// and the plan `real` returns for matrices of `type` as the real-size one (a
// family registers one profile for each type).
template <class Plan>
std::function<void(GgufBuilder &, const ProfileOptions &)> plan_or_real_of_type(
    void (*build)(GgufBuilder &, const Plan &), Plan (*tiny)(), Plan (*real)(ggml_type), ggml_type type) {
    return [build, tiny, real, type](GgufBuilder & b, const ProfileOptions & o) {
        build(b, o.real_size ? real(type) : tiny());
    };
}

}  // namespace modelwriter
