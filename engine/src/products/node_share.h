// How the threads of one CPU graph node share its work, so that a thread
// another program keeps off its processor holds up as little as it can.
//
// ggml runs every node on all of the graph's threads, each with a fixed
// index, and meets them at a barrier after it. A node that hands each thread
// a fixed share waits there for the whole share of a thread that lost its
// processor. Here the work is cut into chunks that the threads claim as they
// go: a thread held up leaves its chunks to the others and holds up at most
// the one it is in.
//
// The threads that have run out of chunks go straight on to ggml's barrier,
// which spins. Waiting inside the node instead, by sleeping or yielding once
// the node had run past its expected time, was measured slower on a shared
// machine (bench/busy, 2 and 4 threads on 2 processors beside other builds:
// 1.2 to 2.1 times the encoder's time): a thread that gives up its processor
// to another program gets it back only at the end of that program's time
// slice, later than the thread it waited for.
//
// The bookkeeping lives in spare words of the node's operation parameters
// (ggml zeroes them when it makes the node and keeps a custom operation's
// function, task count and user word in the first six): the claim counter
// and the count of threads done. The last thread done sets both back for the
// graph's next run. Every thread of the graph enters every node, and the
// next node starts only when all have left this one, so one pair of words
// per node suffices.
//
// Which thread does which chunk never changes what a chunk computes: a node
// whose chunks write disjoint outputs gives the same bits whichever threads
// take them.
#pragma once

#include <chrono>
#include <cstdint>

#include "ggml.h"

namespace transcribe::node_share {

// The operation-parameter words the sharing uses (of 16).
constexpr int kClaimSlot = 12, kDoneSlot = 13;

// Clears the words of a node just made (ggml zeroes them; this keeps a node
// made some other way right).
void reset(ggml_tensor * node);

// One thread's part in one node: claim chunks with next(), then leave().
class Share {
public:
    Share(ggml_tensor * node, int ith, int nth);
    Share(const Share &) = delete;
    Share & operator=(const Share &) = delete;

    // The next unclaimed chunk: 0, 1, 2, ... for the node as a whole; a
    // value at or past the caller's chunk count means none is left.
    int64_t next();

    // Done with the node; the last thread sets the words back. Call exactly
    // once.
    void leave();

private:
    int32_t * p_;
    int ith_, nth_;
    bool claimed_ = false;
};

// Calls fn(c) for the chunks c in [0, chunks) this thread claims, then
// leaves the node.
template <class F>
void for_each_chunk(ggml_tensor * node, int ith, int nth, int64_t chunks, F && fn) {
    Share s(node, ith, nth);
    for (int64_t c = s.next(); c < chunks; c = s.next()) fn(c);
    s.leave();
}

// Chunks for `units` units of work shared by nth threads: about `per_thread`
// chunks for each thread (so that the last ones even out), none smaller
// than `min_units` units. Returns the units of one chunk.
int64_t chunk_units(int64_t units, int nth, int64_t per_thread, int64_t min_units);

// Test seam: worker `ith` (when the node has more than one thread) stops
// right after its first claim in every node until every other thread has
// left the node, for at most `delay`, as if another program had taken its
// processor while it held a chunk. A negative worker turns it off.
void set_test_delay(int ith, std::chrono::microseconds delay);

}  // namespace transcribe::node_share
