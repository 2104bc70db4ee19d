// Registration helper of the profiles that have a tiny spec and a real-size
// builder of their own; kept out of modelwriter.h, which every test includes.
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

}  // namespace modelwriter
