// The architecture registry.
//
// Every registered architecture name has one table, in the order find_arch
// compares them. An architecture is built into the engine by defining its
// table in a file named `<name>_arch.cpp` anywhere under src/arch/ (for
// example src/arch/parakeet/parakeet_arch.cpp defines
// `const transcribe::ArchOps transcribe::parakeet::arch`). The build notices
// that file and the registry then uses the real table; until then the name
// has a table without operations, and loading such a file is refused with
// TRANSCRIBE_STATUS_NOT_IMPLEMENTED and a message, never a crash.
#pragma once

#include <cstddef>

#include "core/model.h"

namespace transcribe {

// The table registered under `name` (exact, case-sensitive), or null.
const ArchOps * find_arch(const char * name);

// The registered names in comparison order.
const char * const * registered_arch_names(size_t * count);

// True when the table is a placeholder for an architecture not built in.
bool arch_is_placeholder(const ArchOps * ops);

// Checks and completes the model's role bits (logs and gives NOT_IMPLEMENTED on refusal).
transcribe_status resolve_roles(transcribe_model * model);

namespace testing {

// Adds a table that find_arch consults after the registered ones; for tests
// that define a small architecture of their own. The table must outlive its
// use; a null table removes all added ones.
void register_arch(const ArchOps * ops);

}  // namespace testing

}  // namespace transcribe
