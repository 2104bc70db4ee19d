/*
 * Keeps the handlers by command name and refuses, while binding, a name outside the table or one
 * already bound.
 */
#include "commands/routes.h"

#include <stdexcept>

#include "commands/table.h"

namespace commands {

void Routes::add(std::string_view name, Handler handler) {
    if (!find_command(name)) throw std::logic_error("no command named " + std::string(name));
    if (!handlers_.emplace(std::string(name), std::move(handler)).second)
        throw std::logic_error("command " + std::string(name) + " is bound twice");
}

const Handler * Routes::find(std::string_view name) const {
    auto it = handlers_.find(name);
    // Null tells the dispatcher to answer not available.
    return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace commands
