// The program's one browser view and the commands that reach it.
#include <mutex>

#include "commands/dispatcher.h"
#include "commands/shell_ops.h"
#include "twin/view.h"

namespace twin {

namespace {

struct Program {
    std::mutex mu;
    std::shared_ptr<View> view;
    std::mutex counters_mu;
    std::function<commands::Json()> acts;
    std::function<std::uint64_t()> asks;
};

Program & program() {
    static Program * p = new Program();  // lives as long as the process
    return *p;
}

}  // namespace

void set_shell_counters(std::function<commands::Json()> menubar_acts, std::function<std::uint64_t()> close_asks) {
    auto & p = program();
    std::lock_guard lock(p.counters_mu);
    p.acts = std::move(menubar_acts);
    p.asks = std::move(close_asks);
}

platform::Result<std::shared_ptr<Twin>> start(commands::AppHandle app) {
    auto & p = program();
    // One start at a time: a second caller waits and gets the same record.
    std::lock_guard lock(p.mu);
    if (p.view) return p.view->twin();
    View::Options o;
    o.services.routes = &commands::main_dispatcher().routes();
    o.services.app = std::move(app);
    o.services.menubar_acts = [&p] {
        std::lock_guard counters(p.counters_mu);
        return p.acts ? p.acts() : commands::Json{{"show", 0}, {"stop", 0}, {"restart", 0}, {"close", 0}};
    };
    o.services.close_asks = [&p]() -> std::uint64_t {
        std::lock_guard counters(p.counters_mu);
        return p.asks ? p.asks() : 0;
    };
    auto view = View::open(std::move(o));
    if (!view) return platform::fail(view.error());
    p.view = *view;
    return p.view->twin();
}

std::shared_ptr<Twin> running() {
    auto & p = program();
    std::lock_guard lock(p.mu);
    return p.view ? p.view->twin() : nullptr;
}

void stop() {
    std::shared_ptr<View> view;
    {
        auto & p = program();
        std::lock_guard lock(p.mu);
        view = std::move(p.view);
    }
    if (view) view->stop();
}

void install_commands(commands::Routes & r) {
    r.add("twin_port", [](commands::Request &) {
        auto t = running();
        return commands::Outcome::success(t ? commands::Json(t->port()) : commands::Json(nullptr));
    });
    r.add("open_in_browser", [](commands::Request & rq) {
        auto t = start(rq.app());
        if (!t) return commands::Outcome::failure(t.error());
        auto link = (*t)->boot_url();
        if (!link) return commands::Outcome::failure(link.error());
        // The link carries a secret: it goes to the opener and nowhere else.
        // A moment for the opener to fail (no browser on this computer) before "opened" is said.
        if (auto s = commands::open_external(*link, std::chrono::seconds(3)); !s) return commands::Outcome::failure(s.error());
        return commands::Outcome::success();
    });
}

}  // namespace twin
