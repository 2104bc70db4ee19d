/*
 * Checks the configuration and the embedded files once at start-up and hands out pointers to them.
 * build_context reports a broken build by throwing; build_context_on_thread runs it on a larger
 * stack and turns the exception into text for its caller.
 */
#include "assets/context.h"

#include <pthread.h>

#include <cstring>
#include <stdexcept>

namespace assets {

AppContext build_context() {
    const AppConfig & config = app_config();
    if (config.windows.empty() || config.updater.endpoints.empty()) throw std::runtime_error("the application configuration is incomplete");
    // An empty key means none is built in and passes.
    if (!config.updater.pubkey.empty() && !valid_pubkey(config.updater.pubkey)) {
        throw std::runtime_error("the updater public key is not a minisign key file in base64");
    }
    if (!find("/index.html")) throw std::runtime_error("the embedded interface has no /index.html");
    for (const Asset & a : all()) {
        // The bytes are dropped again; unpacking here makes a damaged file stop the start instead
        // of a later page request.
        const auto bytes = unpack(a);
        if (!bytes) throw std::runtime_error("the embedded file " + std::string(a.path) + " does not unpack");
    }
    return AppContext{&config, &main_capability(), all()};
}

namespace {

struct Job {
    std::variant<AppContext, std::string> result = std::string("the context was not built");
};

void * run(void * arg) {
    auto * job = static_cast<Job *>(arg);
    // An exception that left a thread's start function would end the process, so each one becomes
    // text in the job.
    try {
        job->result = build_context();
    } catch (const std::exception & e) {
        job->result = std::string("the application context failed during creation: ") + e.what();
    } catch (...) {
        job->result = std::string("the application context failed during creation");
    }
    return nullptr;
}

}  // namespace

std::variant<AppContext, std::string> build_context_on_thread() {
    Job job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::string("could not start the 8 MiB context thread");
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t t;
    const int rc = pthread_create(&t, &attr, run, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string("could not start the 8 MiB context thread: ") + std::strerror(rc);
    // The thread writes into job on this stack frame, so it must have finished before the result
    // is read or the frame goes away.
    pthread_join(t, nullptr);
    return std::move(job.result);
}

}  // namespace assets
