// How often the vault changed in this process: every committed note, stored
// or grown recording, refine record, deletion and folder move raises the
// count, so that a page can tell whether its lists are still current without
// reading the folder.
#pragma once

#include <cstdint>

namespace vault {

uint64_t change_count();
void note_change();

}  // namespace vault
