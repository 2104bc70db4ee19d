// The weight product on one tile through oneDNN: activation rows times one
// packed panel of weights, accumulated over the whole row. Three kinds: int8
// (unsigned 8-bit activations, signed 8-bit weights, 32-bit integer sums),
// bf16 (bfloat16 activations and weights, float sums) and f32 (floats
// throughout, for F16 weights where the processor has no bfloat16 unit). Row counts come in a
// few fixed classes so that every primitive a product can need is made when
// a weight shape is first packed, never while a graph runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace transcribe::products {

enum class Kind { int8, bf16, f32 };

// Bytes of one activation or weight value of `kind`.
size_t value_bytes(Kind kind);

// Rows of the largest tile; a longer input is cut into blocks of this many.
constexpr int64_t kRowBlock = 256;

// The row class a block of `rows` (1..kRowBlock) runs in: the smallest
// multiple of 16 that holds it.
int64_t row_class(int64_t rows);

// Rows a converted input of `rows` rows must hold: whole blocks, then the
// tail's class.
int64_t padded_rows(int64_t rows);

// Makes the primitives for reduction width k (once per k and kind) and
// reports the bytes of one packed panel. False with `error` when the library
// refuses.
bool prepare_width(int64_t k, Kind kind, size_t & panel_bytes, std::string & error);

// Packs kPanel columns of k values (column j at plain + j*k values) into the
// layout of width k. prepare_width(k, kind) must have succeeded.
bool pack_panel(const void * plain, int64_t k, Kind kind, void * packed, std::string & error);

// out[r * kPanel + j] = sum over i of a[r * k + i] * panel column j, for
// rows = row_class(rows) rows; out holds int32 sums (int8) or floats (bf16).
// Runs on the calling thread only.
void run_tile(const void * a, int64_t rows, int64_t k, Kind kind, const void * panel, void * out);

// Keeps the library from starting threads of its own on the calling thread
// (the products run inside the graph's worker threads).
void single_threaded_here();

}  // namespace transcribe::products
