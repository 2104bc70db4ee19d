// The bytes of small GGUF files, for the tests of the speech-model choice.
#pragma once

#include <cstdint>
#include <string>

namespace ossler_test {

// The smallest whole GGUF file: version 3, no tensors, no keys.
inline std::string whole_gguf() { return std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0'); }

// A GGUF file whose one tensor (1024 floats) lies past its end.
inline std::string cut_gguf() {
    const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    const auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
    std::string f = "GGUF" + u32(3) + u64(1) + u64(0);       // one tensor, no keys
    f += u64(1) + "t" + u32(1) + u64(1024) + u32(0) + u64(0);  // "t": 1024 F32 at offset 0
    f.resize(64, '\0');                                         // padding up to the data
    return f;
}

}  // namespace ossler_test
