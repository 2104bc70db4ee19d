// core_sched_prof: runs a graph on a back-end scheduler and, when profiling
// is on, times its nodes through the scheduler's evaluation callback and
// prints a table to standard error (largest rows first).
//
// Profiling is on when BRENVOX_SCHED_PROFILE is set, non-empty and does not
// start with "0", or when the per-call switch names such a variable. With
// BRENVOX_SCHED_PROFILE = "sections" (read once per process) graph builders
// name the last node of each stage "prof:<label>" and the table has one row
// per stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ggml-backend.h"

namespace core_sched_prof {

ggml_status compute(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * label, const char * switch_name);
bool sections_mode();
// Names the tensor "prof:" + label in sections mode; null is ignored.
void section(ggml_tensor * tensor, const char * label);

struct Row {
    double ms = 0.0;
    int64_t count = 0;
};
// State of one profiled computation.
struct Profile {
    bool sections = false;
    std::chrono::steady_clock::time_point last;
    std::map<std::string, Row> rows;
};
bool callback(ggml_tensor * t, bool ask, void * user);
// The row key of an observed node.
std::string key_of(const ggml_tensor * t, bool sections);
void print_report(const char * label, const Profile & profile);

}  // namespace core_sched_prof
