// agent-runs.log in the data folder: one line per failed agent run, the
// program's only log file, never past 256 KiB.
#pragma once

#include <filesystem>
#include <string_view>

namespace agents {

// <data folder>/agent-runs.log
std::filesystem::path run_log_file();

// Appends "<unix seconds> <label>: <detail>" with line breaks (in either
// part) as blanks, cut to 2175 bytes; first shortens the file to its newest
// whole lines within 128 KiB when the line would take it past 256 KiB.
// Never fails.
void log_failure(std::string_view label, std::string_view detail);

}  // namespace agents
