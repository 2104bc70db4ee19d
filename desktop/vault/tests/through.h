// The vault's commands called as the page calls them: through the command
// dispatcher with every module's routes installed, each answer waited for.
#pragma once

#include <future>
#include <string>
#include <utility>

#include "commands/dispatcher.h"

namespace vtest {

struct Through {
    commands::Runtime runtime{2, 4};
    commands::Dispatcher dispatcher;

    static commands::Routes routes() {
        commands::Routes r;
        commands::install_all(r);
        return r;
    }
    Through() : dispatcher(routes(), runtime) {}

    commands::Answer call(const std::string & name, const std::string & args) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        dispatcher.invoke(name, commands::Payload::from_text(args), nullptr,
                          [&p](commands::Answer a) { p.set_value(std::move(a)); });
        return f.get();
    }
};

}  // namespace vtest
