// The int8 product on one tile through oneDNN: unsigned 8-bit activation
// rows times one packed panel of signed 8-bit weights, accumulated in 32-bit
// integers over the whole row. Row counts come in a few fixed classes so that
// every primitive a product can need is made when a weight shape is first
// packed, never while a graph runs.
#pragma once

#include <cstdint>
#include <string>

namespace transcribe::int8 {

// Rows of the largest tile; a longer input is cut into blocks of this many.
constexpr int64_t kRowBlock = 256;

// The row class a block of `rows` (1..kRowBlock) runs in: the smallest of
// 16, 32, 64, 128, 256 that holds it.
int64_t row_class(int64_t rows);

// Rows a quantised input of `rows` rows must hold: whole blocks, then the
// tail's class.
int64_t padded_rows(int64_t rows);

// Makes the primitives for reduction width k (once per k) and reports the
// bytes of one packed panel. False with `error` when the library refuses.
bool prepare_width(int64_t k, size_t & panel_bytes, std::string & error);

// Packs kPanel columns of k signed values (column j at plain + j*k) into the
// layout of width k. prepare_width(k) must have succeeded.
bool pack_panel(const int8_t * plain, int64_t k, int8_t * packed, std::string & error);

// out[r * kPanel + j] = sum over i of a[r * k + i] * panel column j, for
// rows = row_class(rows) rows. Runs on the calling thread only.
void run_tile(const uint8_t * a, int64_t rows, int64_t k, const int8_t * panel, int32_t * out);

}  // namespace transcribe::int8
