// The tokens of a session's selected result as the flat interface gives
// them: id and times, comparable with == and printable, so that the token
// and timing tests compare whole lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "transcribe.h"

namespace engine_test {

struct Tok {
    int32_t id;
    int64_t t0, t1;
    bool operator==(const Tok &) const = default;
};

inline std::ostream & operator<<(std::ostream & o, const Tok & t) { return o << t.id << "@" << t.t0 << "-" << t.t1; }

// Every token of the selected result (a token that cannot be read is
// reported).
inline std::vector<Tok> tokens_of(const transcribe_session * s) {
    std::vector<Tok> out;
    for (int32_t i = 0; i < transcribe_n_tokens(s); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        EXPECT_EQ(transcribe_get_token(s, i, &t), TRANSCRIBE_STATUS_OK);
        out.push_back({t.id, t.t0_ms, t.t1_ms});
    }
    return out;
}

}  // namespace engine_test
