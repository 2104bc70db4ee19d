// Where each command's work lives. The table (table.h) fixes the 80 names
// and their shapes; every module binds the handlers of its own commands in
// its own folder, in a function `install_commands(commands::Routes &)`
// (e.g. settings::install_commands in desktop/settings/commands.cpp), and
// the program's start-up (root/modules.cpp) calls that function. A name no
// module binds answers that the feature is not available.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "commands/call.h"

namespace commands {

// Decodes the arguments with the Request, does the work, returns the
// outcome. Argument failures throw ArgError (Request does that); any other
// exception becomes a failure reply.
using Handler = std::function<Outcome(Request &)>;

class Routes {
public:
    // Binds `name`, which must be one of the table's names and not yet
    // bound; anything else is a programming error (std::logic_error).
    void add(std::string_view name, Handler handler);
    const Handler * find(std::string_view name) const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Calls every module's install_commands; defined with the program's start-up
// (root/modules.cpp), which is the one place that lists the modules.
void install_all(Routes & routes);

}  // namespace commands
