// The command engine: the user's own summary command, run through the login
// shell with the section prompt on its standard input; it must print the
// reply JSON on its standard output. Running the user's command is the
// purpose of this engine: its text goes to the shell unchanged.
#pragma once

#include <string>

#include "summarize/call.h"
#include "summarize/records.h"

namespace summarize {

Outcome via_cli(const std::string & command, const std::string & prompt, const Call & call);

}  // namespace summarize
