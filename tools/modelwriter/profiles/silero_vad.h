// Voice-activity model files: tiny GGUF files with the keys and tensors the
// silero_vad family reads (from a Plan, so tests can change any key, type or
// shape) and legacy `.bin` files built record by record, so tests can write
// damaged ones too.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::silero_vad {

struct Plan {
    uint32_t sample_rate = 16000, n_fft = 32, hop = 16, frame = 64, context = 8, reflect = 8, hidden = 16;
    std::vector<int32_t> channels = {17, 16, 8, 8, 16};
    std::vector<int32_t> strides = {1, 2, 2, 1};
    std::string variant = "silero-vad-test"; // empty: key left out
    float scale = 0.4f;                      // random weights in [-scale, scale]
    std::map<std::string, ggml_type> types;  // per-tensor type (default F32)
    std::map<std::string, std::vector<int64_t>> shapes; // per-tensor shape override
    std::set<std::string> skip;              // tensors left out
};

// The standard network's geometry (n_fft 256, frame 512, hidden 128).
Plan standard_plan();

// Every key and tensor of a GGUF file of the plan.
void build(GgufBuilder & b, const Plan & plan);

// One record of a legacy file: written exactly as given.
struct BinRecord {
    std::string name;
    uint32_t type = 0;            // 0 F32, 1 F16 (any value is written)
    std::vector<uint32_t> dims;   // ne0 first
    std::vector<float> values;    // converted to the type
    int64_t data_bytes = -1;      // -1: the values' size; otherwise that many bytes of the values (or zeros)
};

struct BinFile {
    uint32_t magic = 0x67676D6C;
    uint32_t marker_len = 10;
    std::string marker = "silero-16k";
    uint32_t version[3] = {6, 2, 0};
    std::vector<uint32_t> fixed = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    std::vector<BinRecord> records;
    std::string trailer; // bytes after the last record
};

// The 15 records of the standard network with random weights (seeded), in
// the usual order.
std::vector<BinRecord> standard_records(uint64_t seed, float scale = 0.4f);

std::string bin_bytes(const BinFile & file);
bool write_bin(const BinFile & file, const std::string & path);

}  // namespace modelwriter::silero_vad
