// Installing a verified update: the archive (a gzip-compressed tar holding
// the program files side by side, no folders) is unpacked into a staging
// folder beside the program, then each file replaces its namesake by rename.
// When any replacement fails, every file already replaced is put back, so a
// failed install leaves the running program as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace updates {

platform::Status install_archive(std::string_view archive, const std::filesystem::path & dir);

// The folder of the running program.
std::filesystem::path program_dir();

}  // namespace updates
