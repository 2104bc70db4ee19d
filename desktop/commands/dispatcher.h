// The command handler of the shell: recognises the 80 command names, runs
// inline and synchronous commands at once on the calling thread, and hands
// every asynchronous call to one task of the async runtime. Each call is
// answered exactly once: with its result, its failure, the invalid-args
// message, the not-available message of a module that is not built in, or,
// when its work ends abnormally, a failure naming the command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/call.h"
#include "commands/routes.h"
#include "commands/runtime.h"

namespace commands {

// The answer that reaches the page: success resolves its call with `json`,
// failure rejects it with `json`. Both are compact JSON texts.
struct Answer {
    bool ok = true;
    std::string json;
};

using ReplyFn = std::function<void(Answer)>;

// "Command {name} not found": the shell's answer to a name that is not handled.
std::string not_found_message(std::string_view name);

class Dispatcher {
public:
    Dispatcher(Routes routes, Runtime & runtime);

    // false: the name is unknown and the reply was not used (the shell
    // answers the call with not_found_message). true: the call is handled;
    // inline and synchronous commands have answered before this returns.
    bool dispatch(std::string name, Payload args, AppHandle app, ReplyFn reply);

    // dispatch(), answering an unknown name with not_found_message itself.
    void invoke(std::string name, Payload args, AppHandle app, ReplyFn reply);

    // The handlers, for callers that run them on their own threads (the
    // browser view's routes).
    const Routes & routes() const { return routes_; }

private:
    Routes routes_;
    Runtime & runtime_;
};

// The program's dispatcher: every module's handlers on the shared runtime.
Dispatcher & main_dispatcher();

}  // namespace commands
