// Start-up of ossler-desktop before the window: the engine report of
// --engine-check and the launch check with its failure line.
#pragma once

#include <optional>
#include <string>

#include "engine/resolve.h"

namespace launch {

// True when some argument (the program path included) is exactly "--engine-check".
bool wants_engine_check(int argc, const char * const * argv);

// The --engine-check report for a resolved engine, or for none.
std::string engine_check_text(const std::optional<engine::Engine> & found);

// Hands the lower modules what they read from the modules above them: i18n
// the interface locale stored in the settings. The engine report and the run
// call it before anything else.
void supply_modules();

// Writes the report of engine::resolve() to standard output.
void print_engine_check();

// The launch check. On failure writes "Tavelle Ossler did not start.
// {message}" to standard error and answers 2; on success 0.
int check_or_explain();

}  // namespace launch
