// Fuzzes the legacy whisper .bin reader, directly and through the load entry
// point (which sniffs the legacy magic).
#include <cstdint>

#include "fuzz_file.h"
#include "loader/bin_loader.h"
#include "transcribe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static bool quiet = [] {
        transcribe_log_set(transcribe_log_disabled, nullptr);
        return true;
    }();
    (void)quiet;
    FuzzFile file(data, size);
    transcribe::bin_loader::WhisperBinModel m;
    transcribe::bin_loader::parse_whisper_bin(file.path.c_str(), m);
    transcribe_model * model = nullptr;
    transcribe_model_load_file(file.path.c_str(), nullptr, &model);
    transcribe_model_free(model);
    return 0;
}
