// One browser view: its record, its HTTP server and what its routes call.
// The program has one (twin::start); tests open their own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/result.h"
#include "twin/http/server.h"
#include "twin/twin.h"

namespace twin {

// Request bodies beyond these get 413. A section recording may be long;
// everything else is small JSON or one speech window.
inline constexpr std::size_t kMaxJsonBody = 64u << 20;
inline constexpr std::size_t kMaxRecordingBody = 1u << 30;

// The view listens on a port the kernel picks afresh at every start, never
// on one fixed for the data folder: its origin, http://127.0.0.1:<port>, is
// then new with each run. Whatever held an earlier run's port while the
// Ossler was not running (any program of any user may) left pages, tabs or
// service workers of that origin in the user's browser; they are of another
// origin than this run's, so the browser gives them nothing of it and the
// view refuses their writing requests. The page's own web storage goes with
// the origin: the browser view keeps the page's settings in the program
// instead (settings/page_values.h).
class View {
public:
    struct Options {
        Services services;
        http::Limits limits;
        http::Spawner spawn = http::spawn_thread;
    };

    static platform::Result<std::shared_ptr<View>> open(Options options);
    ~View();

    const std::shared_ptr<Twin> & twin() const { return twin_; }
    std::uint16_t port() const { return twin_->port(); }
    void stop();

    View(std::shared_ptr<Twin> twin, std::unique_ptr<http::Server> server);

private:
    std::shared_ptr<Twin> twin_;
    std::unique_ptr<http::Server> server_;
};

// The answer to a program of another user than the one who runs the Ossler.
inline constexpr const char * kOthersRefused = "The browser view answers only the user who runs the Ossler.";

// Answers one request: the gate, then a route or a file. The message of a
// reply that could not go out, or of a file that could not be opened.
platform::Status serve(Twin & twin, const Services & services, http::Exchange & ex);

// Writes "twin: <text>" to standard error.
void log_line(const std::string & text);

}  // namespace twin
