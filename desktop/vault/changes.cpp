/*
 * Keeps the process-wide change count in an atomic, so threads need no lock.
 */
#include "vault/changes.h"

#include <atomic>

namespace vault {

namespace {
std::atomic<uint64_t> g_changes{0};
}  // namespace

uint64_t change_count() { return g_changes.load(); }

void note_change() { g_changes.fetch_add(1); }

}  // namespace vault
