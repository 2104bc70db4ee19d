// Fuzzes the legacy whisper .bin reader, directly and through the load entry
// point (which sniffs the legacy magic).
#include <cstdint>

#include "engine_fuzz.h"
#include "loader/bin_loader.h"
#include "transcribe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    quiet_log();
    FuzzFile file(data, size);
    transcribe::bin_loader::WhisperBinModel m;
    transcribe::bin_loader::parse_whisper_bin(file.path.c_str(), m);
    load_and_free(file.path);
    return 0;
}
