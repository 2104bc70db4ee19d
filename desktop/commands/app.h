// The application handle: what the shell hands to commands marked "app"
// (the window, events to the page, dialogs). Copies share one application;
// an operation may keep its copy and pass it to threads it starts.
#pragma once

#include <memory>
#include <string_view>

#include "commands/json.h"

namespace commands {

class App {
public:
    virtual ~App() = default;
    // Sends an event with a JSON payload to the page; false when it could
    // not be delivered.
    virtual bool emit(std::string_view event, const Json & payload) = 0;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace commands
