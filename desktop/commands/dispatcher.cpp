/*
 * Looks a command name up in the table and runs its handler, at once on the calling thread or as a
 * task of the runtime, depending on the command's shape. Both ways go through run_call, which
 * turns the handler's outcome or exception into an Answer and gives it to a Once. The Once passes
 * on the first answer only, and makes up a failure if it is destroyed before one was sent.
 */
#include "commands/dispatcher.h"

#include <atomic>
#include <cstdio>

#include "commands/table.h"
#include "i18n/i18n.h"

namespace commands {

std::string not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

// Delivers at most one answer; a call dropped without one still answers,
// so the page never waits forever.
class Once {
public:
    // Not copyable, since the destructor of a copy would send an answer of its own.
    Once(std::string name, ReplyFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    Once(const Once &) = delete;
    ~Once() {
        if (!sent_.exchange(true)) deliver({false, Json("The command " + name_ + " ended without an answer.").dump()});
    }
    void send(Answer a) {
        if (!sent_.exchange(true)) deliver(std::move(a));
    }

private:
    // Swallows what the reply function throws: this also runs from the destructor, where an
    // escaping exception would end the process.
    void deliver(Answer a) {
        try {
            fn_(std::move(a));
        } catch (...) {
            std::fprintf(stderr, "[commands] the reply of %s could not be delivered\n", name_.c_str());
        }
    }
    std::string name_;
    ReplyFn fn_;
    std::atomic<bool> sent_{false};
};

// A successful value that holds invalid UTF-8 makes dump() throw, so the call fails with the
// parser library's message. Failure texts are written with the replace handler, which substitutes
// bad bytes instead of throwing.
Answer serialise(const Outcome & o) {
    if (o.ok) {
        try {
            return {true, o.value.dump()};
        } catch (const nlohmann::json::exception & e) {
            return {false, Json(std::string(e.what())).dump(-1, ' ', false, Json::error_handler_t::replace)};
        }
    }
    return {false, o.value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// A command with a fault record, such as summarize, fails with an object of code and error; the
// others fail with the text alone.
Outcome not_available(const CommandInfo & info) {
    std::string text = i18n::message("native.shell.notAvailable", {{"command", info.name}});
    if (info.fault_record) return Outcome::failure_value(Json{{"code", "failed"}, {"error", std::move(text)}});
    return Outcome::failure(std::move(text));
}

// Decoding, work and reply of one call, on whatever thread runs it.
void run_call(const CommandInfo & info, const Handler * handler, Request & rq, Once & reply) {
    Outcome out;
    try {
        out = handler ? (*handler)(rq) : not_available(info);
    } catch (const ArgError & e) {
        // The page sees the text of an argument error, while the text of other exceptions goes to
        // stderr only.
        out = Outcome::failure(e.what());
    } catch (const std::exception & e) {
        std::fprintf(stderr, "[commands] %s stopped: %s\n", rq.name().c_str(), e.what());
        out = Outcome::failure("The command " + rq.name() + " stopped unexpectedly.");
    } catch (...) {
        std::fprintf(stderr, "[commands] %s stopped\n", rq.name().c_str());
        out = Outcome::failure("The command " + rq.name() + " stopped unexpectedly.");
    }
    reply.send(serialise(out));
}

}  // namespace

Dispatcher::Dispatcher(Routes routes, Runtime & runtime) : routes_(std::move(routes)), runtime_(runtime) {}

bool Dispatcher::dispatch(std::string name, Payload args, AppHandle app, ReplyFn reply) {
    const CommandInfo * info = find_command(name);
    if (!info) return false;
    const Handler * handler = routes_.find(name);
    if (info->shape != Shape::Async) {
        // Takes its copy of the name before the next line moves it away.
        Once once(name, std::move(reply));
        Request rq(std::move(name), std::move(args), std::move(app));
        run_call(*info, handler, rq, once);
        return true;
    }
    auto once = std::make_shared<Once>(name, std::move(reply));
    auto rq = std::make_shared<Request>(std::move(name), std::move(args), std::move(app));
    // std::function needs a copyable callable, hence the shared pointers. `handler` points into
    // routes_, so the dispatcher must outlive its queued tasks.
    auto task = [info, handler, rq, once] { run_call(*info, handler, *rq, *once); };
    // If the task cannot even be queued, `once` still answers when dropped.
    if (info->blocking) runtime_.spawn_blocking(std::move(task));
    else runtime_.spawn(std::move(task));
    return true;
}

void Dispatcher::invoke(std::string name, Payload args, AppHandle app, ReplyFn reply) {
    const std::string copy = name;
    // Shared because dispatch() consumes the function it is given, yet the reply is still needed
    // here when the name is unknown.
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    if (!dispatch(std::move(name), std::move(args), std::move(app), [shared_reply](Answer a) { (*shared_reply)(std::move(a)); }))
        (*shared_reply)({false, Json(not_found_message(copy)).dump(-1, ' ', false, Json::error_handler_t::replace)});
}

Dispatcher & main_dispatcher() {
    // Never deleted, so tasks still running at exit keep valid handler pointers.
    static Dispatcher * d = [] {
        Routes routes;
        install_all(routes);
        return new Dispatcher(std::move(routes), Runtime::shared());
    }();
    return *d;
}

}  // namespace commands
