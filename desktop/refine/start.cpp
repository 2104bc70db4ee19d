// Starting a refine job: the request check, the registration and the job's
// own thread.
#include <cstdio>
#include <mutex>
#include <thread>

#include "i18n/i18n.h"
#include "refine/driver.h"
#include "refine/jobs.h"
#include "vault/folder.h"

namespace refine {

namespace {

std::mutex driver_lock;
std::optional<Driver> driver_override;

Driver current_driver() {
    std::lock_guard<std::mutex> hold(driver_lock);
    return driver_override ? *driver_override : Driver(execute_job);
}

}  // namespace

platform::Result<std::string> refine_start(const RefineStartRequest & req) {
    auto folders = vault::read_dirs();
    if (!folders) return platform::fail(folders.error());
    return start_job(*folders, req);
}

platform::Result<std::string> start_job(const std::vector<std::filesystem::path> & folders,
                                        const RefineStartRequest & req) {
    if (auto fault = request_fault(req)) {
        std::fprintf(stderr, "[refine] request refused: %s\n", fault->c_str());
        return platform::fail(i18n::text("native.refine.invalidRequest"));
    }
    if (closed()) {
        std::fputs("[refine] request refused: the program is closing\n", stderr);
        return platform::fail(i18n::text("native.refine.invalidRequest"));
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::string id = register_job(req, cancel);
    Driver driver = current_driver();
    job_thread_began();
    try {
        std::thread([id, folders, req, cancel, driver] {
            run_job(id, folders, req, cancel, driver);
            job_thread_ended();
        }).detach();
    } catch (const std::system_error & e) {
        job_thread_ended();
        // The job is registered as running; without a thread nothing would
        // ever end it, so it ends here as a job that stopped.
        std::fprintf(stderr, "[refine] job %s could not start its thread: %s\n", id.c_str(), e.what());
        run_job(id, folders, req, cancel, [](auto &&...) -> JobOutcome { throw std::runtime_error("no thread"); });
    }
    return id;
}

namespace testing {

void set_driver(std::optional<Driver> driver) {
    std::lock_guard<std::mutex> hold(driver_lock);
    driver_override = std::move(driver);
}

}  // namespace testing

}  // namespace refine
