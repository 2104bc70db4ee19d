// The process-wide decode turn: one transcription decodes at a time.
//
// The turn is handed over in the order it was asked for. A long recording
// is transcribed piece by piece and asks for the turn again before each
// piece, so a live window that arrives meanwhile waits for at most the
// piece that is running, not for the whole recording.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// A held decode turn; released when dropped.
class DecodeTurn {
public:
    DecodeTurn(DecodeTurn && other) noexcept : held_(other.held_) { other.held_ = false; }
    DecodeTurn & operator=(DecodeTurn &&) = delete;
    DecodeTurn(const DecodeTurn &) = delete;
    ~DecodeTurn();

private:
    friend DecodeTurn decode_turn();
    DecodeTurn() = default;
    bool held_ = true;
};

// Waits until every earlier request has had its turn and the turn is free,
// then takes it.
DecodeTurn decode_turn();

namespace testing {
// How many requests wait for the turn now (the holder not counted).
std::size_t waiting_turns();
}  // namespace testing

}  // namespace engine
