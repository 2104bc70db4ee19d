// Installing a verified update: the archive (a gzip-compressed tar holding
// the program files side by side, no folders) is unpacked into a staging
// folder beside the program, then each file replaces its namesake by rename.
// When any replacement fails, every file already replaced is put back, so a
// failed install leaves the running program as it was. A journal written
// before the first replacement lets the next start finish or undo an
// install that a crash or a kill stopped half-way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace updates {

platform::Status install_archive(std::string_view archive, const std::filesystem::path & dir);

// The folder of the running program.
std::filesystem::path program_dir();

// At start: when the journal of an install is found in the folder, puts the
// new files in place when every one of them was already in, else puts the old
// ones back from their links and removes the added ones; then removes the
// links, the staging folder and the journal. No journal: nothing happens.
void finish_interrupted_install(const std::filesystem::path & dir);

namespace testing {
// Runs the hook with the number of files replaced so far before each file is
// replaced, and once more after the last (none: no hook).
void before_each_replace(std::function<void(std::size_t)> hook);
// Runs the hook just before the journal of an install is removed, by the
// install itself and by the start that finishes or undoes it (none: no hook).
void before_journal_removal(std::function<void()> hook);
}  // namespace testing

}  // namespace updates
