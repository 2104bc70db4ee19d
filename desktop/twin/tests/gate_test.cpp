// Admission to the browser view (the one-time link, the cookie, the Origin
// check), the interface files, and starting the program's view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "assets/asset_table.h"
#include "held_by_another_user.h"
#include "commands/dispatcher.h"
#include "platform/atomic_file.h"
#include "twin/secret.h"
#include "view_fixture.h"

extern char ** environ;

namespace {

using twin_test::Client;
using twin_test::env;
using twin_test::Request;
using twin_test::Response;
using twin_test::same_json;

std::string path_of(const std::string & link) { return link.substr(link.find("/?k=")); }

std::string cookie_of(const Response & r) {
    const std::string set = r.header("set-cookie");
    return set.substr(0, set.find(';'));
}

TEST(Gate, LinkTradesForTheCookieOnce) {
    auto & e = env();
    auto & twin = *e.view->twin();
    ::testing::internal::CaptureStderr();
    auto first = twin.boot_url();
    ASSERT_TRUE(first);
    EXPECT_EQ(*twin.boot_url(), *first);  // the same link while it waits
    EXPECT_EQ(first->rfind(twin.base() + "/?k=", 0), 0u);
    EXPECT_EQ(twin.base(), "http://127.0.0.1:" + std::to_string(e.port()));
    EXPECT_EQ(path_of(*first).size(), 4u + 64u);

    Client c(e.port());
    Response r = c.get(path_of(*first));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("set-cookie"), "tavelle_twin=" + twin.cookie_secret() + "; Path=/; HttpOnly; SameSite=Strict");
    c.cookie = cookie_of(r);
    EXPECT_EQ(c.get("/api/owner").status, 200);

    // Used: 403, even with the cookie.
    r = c.get(path_of(*first));
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(same_json(r.body, R"({"error":"This link has already been used. Open the browser view from the Ossler again."})"));
    // A new link works on /index.html too; the old cookie keeps working.
    auto second = twin.boot_url();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    Client other(e.port());
    r = other.get("/index.html" + path_of(*second).substr(1));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(cookie_of(r), c.cookie);  // one cookie secret for the life of the view
    EXPECT_EQ(c.get("/api/owner").status, 200);
    // A wrong value answers 403 and leaves the waiting link alone.
    auto third = twin.boot_url();
    EXPECT_EQ(c.get("/?k=" + std::string(64, '0')).status, 403);
    EXPECT_EQ(c.get("/?k=").status, 403);
    EXPECT_EQ(Client(e.port()).get(path_of(*third)).status, 303);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Secrets never reach the log.
    for (const std::string & secret : {first->substr(first->size() - 64), twin.cookie_secret(), twin.run_mark()})
        EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST(Gate, TwoBrowsersRacingForOneLink) {
    auto & e = env();
    auto link = e.view->twin()->boot_url();
    ASSERT_TRUE(link);
    std::vector<std::future<long>> racers;
    for (int i = 0; i < 8; ++i)
        racers.push_back(std::async(std::launch::async, [&] { return Client(e.port()).get(path_of(*link)).status; }));
    int admitted = 0, refused = 0;
    for (auto & f : racers) {
        const long s = f.get();
        admitted += s == 303;
        refused += s == 403;
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(refused, 7);
}

TEST(Gate, NoCookieNoEntry) {
    auto & e = env();
    const std::string secret = e.view->twin()->cookie_secret();
    const struct {
        std::string cookie;
        long status;
    } cases[] = {
        {"", 401},
        {"tavelle_twin=" + std::string(64, 'f'), 401},
        {"tavelle_twin =" + secret, 401},
        {"theme=dark; tavelle_twin=" + secret + "; lang=de", 200},
        {"tavelle_twin=" + secret, 200},
    };
    const std::string asset = std::string(assets::all().front().path);
    for (const auto & k : cases) {
        for (const std::string & target : {std::string("/"), std::string("/api/vault"), std::string("/api/agent/bridge"), asset,
                                         std::string("/?k")}) {
            Client c(e.port());
            c.cookie = k.cookie;
            const Response r = c.get(target);
            EXPECT_EQ(r.status, k.status) << k.cookie << " " << target;
            if (k.status == 401) {
                EXPECT_TRUE(same_json(r.body, R"({"error":"Open the browser view from the Ossler."})")) << target;
            }
        }
    }
}

TEST(Gate, AnswersInThePagesLanguage) {
    auto & e = env();
    const struct {
        const char * cookie;
        const char * error;
    } cases[] = {
        {"tavelle-locale=de", "Öffne die Browseransicht aus dem Ossler."},
        {"tavelle-locale=de-x-sie", "Öffnen Sie die Browseransicht aus dem Ossler."},
        {"tavelle-locale=en", "Open the browser view from the Ossler."},
        {"tavelle-locale=xx", "Open the browser view from the Ossler."},  // the program's own language
    };
    for (const auto & c : cases) {
        Client client(e.port());
        client.cookie = c.cookie;
        const Response r = client.get("/api/owner");
        EXPECT_EQ(r.status, 401);
        EXPECT_TRUE(same_json(r.body, nlohmann::json{{"error", c.error}}.dump())) << c.cookie << " " << r.body;
    }
}

TEST(Gate, WritingRequestsFromAnotherOriginAreRefused) {
    auto & e = env();
    auto c = e.admitted();
    const std::string base = e.view->twin()->base();
    const std::string port = std::to_string(e.port());
    const struct {
        const char * method;
        const char * target;
        std::string origin;
        long status;
    } cases[] = {
        {"POST", "/api/capture", base, 200},
        {"POST", "/api/capture", "", 200},  // no Origin header
        {"POST", "/api/capture", "http://localhost:" + port, 403},
        {"POST", "/api/capture", base + "/", 403},
        {"POST", "/api/capture", "null", 403},
        {"PUT", "/api/owner", "https://evil.example", 403},
        {"DELETE", "/api/service-trust?origin=x", "https://evil.example", 403},
        {"GET", "/api/owner", "https://evil.example", 200},
        {"PATCH", "/api/owner", "https://evil.example", 405},  // other methods pass the check
    };
    for (const auto & k : cases) {
        Request rq{k.method, k.target, "{}", false, {}};
        if (!k.origin.empty()) rq.headers.push_back("Origin: " + k.origin);
        const Response r = c->send(rq);
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.origin;
        if (k.status == 403) {
            EXPECT_TRUE(same_json(r.body, R"({"error":"Cross-origin requests are not allowed."})"));
        }
    }
}

// A page of another site, or one on another port of this address (which a
// browser counts as the same site and sends the cookie to), reaches the
// routes with an image, a script or a fetch that carries no Origin; the
// browser marks where such a request comes from. Reading routes do things
// too (one makes the agent identity), so the routes answer only the view's
// own page; the interface files still open from a link anywhere.
TEST(Gate, RequestsTheBrowserMarksAsFromAnotherPageReachNoRoute) {
    auto & e = env();
    auto c = e.admitted();
    const struct {
        const char * method;
        const char * target;
        const char * site;  // nullptr sends no Sec-Fetch-Site header
        long status;
    } cases[] = {
        {"GET", "/api/owner", nullptr, 200},
        {"GET", "/api/owner", "same-origin", 200},
        {"GET", "/api/owner", "none", 200},  // typed into the address bar
        {"GET", "/api/owner", "same-site", 403},
        {"GET", "/api/owner", "cross-site", 403},
        {"GET", "/api/agent/identity", "same-site", 403},
        {"HEAD", "/api/owner", "cross-site", 403},
        {"OPTIONS", "/api/owner", "same-site", 403},
        {"POST", "/api/capture", "same-site", 403},
        {"GET", "/", "cross-site", 200},
        {"GET", "/sessions/s1", "same-site", 200},
    };
    for (const auto & k : cases) {
        Request rq{k.method, k.target, std::string(k.method) == "POST" ? "{}" : "", false, {}};
        if (k.site) rq.headers.push_back(std::string("Sec-Fetch-Site: ") + k.site);
        const Response r = c->send(rq);
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << " " << (k.site ? k.site : "-");
        if (k.status == 403 && std::string(k.method) != "HEAD") {
            EXPECT_TRUE(same_json(r.body, R"({"error":"Cross-origin requests are not allowed."})")) << r.body;
        }
    }
}

TEST(Gate, OnlyTheViewsOwnHostNamesAreAnswered) {
    auto & e = env();
    auto c = e.admitted();
    const std::string port = std::to_string(e.port());
    auto link = e.view->twin()->boot_url();
    ASSERT_TRUE(link);
    const std::string k = link->substr(link->find("/?k="));
    const struct {
        std::string host;  // "" sends no Host header at all
        long status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {"attacker.example:" + port, 403},  // a name rebound to this computer
        {"127.0.0.1", 403},                 // another port
        {"127.0.0.1:1" + port, 403},
        {"localhost.attacker.example:" + port, 403},
        {"", 403},
    };
    for (const auto & h : cases) {
        for (const std::string & target : {std::string("/api/owner"), std::string("/"), k}) {
            if (target == k && h.status == 200) continue;  // would use the link up
            Request rq{"GET", target, "", false, {h.host.empty() ? "Host:" : "Host: " + h.host}};
            // The link is tried without the cookie, as a new browser would.
            const Response r = target == k ? Client(e.port()).send(rq) : c->send(rq);
            EXPECT_EQ(r.status, h.status) << h.host << " " << target;
            if (h.status == 403) {
                EXPECT_TRUE(same_json(r.body, R"({"error":"The browser view answers only at its own address."})"));
            }
        }
    }
    // The refused link attempts left the link waiting.
    EXPECT_EQ(Client(e.port()).get(k).status, 303);
}

TEST(Gate, ProgramsOfAnotherUserAreRefusedWithTheLinkAndTheCookie) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    auto & e = env();
    auto admitted = e.admitted();
    const std::string cookie = admitted->cookie;
    auto link = e.view->twin()->boot_url();
    ASSERT_TRUE(link);
    const std::string k = path_of(*link);
    // A child that becomes another user asks with what that user could have
    // seen: the waiting link (a browser's command line) and the cookie (sent
    // by the browser to a server of that user on another port). It reports the
    // statuses through a pipe.
    const auto statuses_as = [&](uid_t uid, gid_t gid) {
        std::array<long, 3> out{-1, -1, -1};
        int fds[2];
        if (::pipe(fds) != 0) return out;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::array<long, 3> got{-2, -2, -2};
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
                Client c(e.port());
                c.cookie = cookie;
                got[0] = c.get("/api/owner").status;
                got[1] = c.send(Request{"POST", "/api/capture", "{}", false, {}}).status;
                got[2] = Client(e.port()).get(k).status;
            }
            (void)!::write(fds[1], got.data(), sizeof got);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], out.data(), sizeof out) != sizeof out) out = {-1, -1, -1};
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        return out;
    };
    EXPECT_EQ(statuses_as(65534, 65534), (std::array<long, 3>{403, 403, 403}));
    // The refused attempt left the link waiting for the user's own browser.
    EXPECT_EQ(Client(e.port()).get(k).status, 303);
    EXPECT_EQ(admitted->get("/api/owner").status, 200);
}

TEST(Gate, AnotherUsersConnectionsHoldNoPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    twin::View::Options o;
    o.limits.max_connections = 4;
    auto v = twin::View::open(std::move(o));
    ASSERT_TRUE(v) << v.error();
    const std::uint16_t port = (*v)->port();
    // A child as another user opens as many connections as the view takes,
    // each with a request that never ends, and holds them until told to go.
    long status = 0;
    {
        ossler_test::HeldByAnotherUser held(port, 4, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_EQ(held.opened(), 4);
        // Long enough for the view to turn them away (a request's head may take 30 s to come).
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // The user's own browser is still answered (without the cookie: 401), not told that the view is busy.
        status = Client(port).get("/").status;
    }
    EXPECT_EQ(status, 401);
}

// Connection threads that start only when the test lets them: what a
// server does with a connection it takes up after its client went away.
struct HeldBackThreads {
    std::mutex mu;
    std::vector<std::function<void()>> waiting;
    twin::http::Spawner spawner() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mu);
            waiting.push_back(std::move(work));
            return true;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return waiting.size();
    }
    void release() {
        std::lock_guard lock(mu);
        for (auto & w : waiting) std::thread(std::move(w)).detach();
        waiting.clear();
    }
};

TEST(Gate, AnotherUsersRequestWhoseSocketClosedAtOnceIsNeverServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    auto & e = env();
    HeldBackThreads threads;
    twin::View::Options o;
    o.services.routes = &e.routes;
    o.spawn = threads.spawner();
    auto v = twin::View::open(std::move(o));
    ASSERT_TRUE(v) << v.error();
    const std::uint16_t port = (*v)->port();
    auto link = (*v)->twin()->boot_url();
    ASSERT_TRUE(link);
    const std::string cookie = "tavelle_twin=" + (*v)->twin()->cookie_secret();
    // Whole writing requests with the cookie another user could have caught,
    // each from a socket closed right after the send: by the time the view
    // takes them up, the kernel names no owner for those sockets (it reports
    // them under user 0, with no file).
    const std::string request = "POST /api/capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nCookie: " + cookie + "\r\nContent-Length: 2\r\n\r\n{}";
    const int before = e.fakes.captures.load();
    EXPECT_EQ(ossler_test::sent_and_closed_by_another_user(port, request, 100), 100);
    // The user's own request, from a socket that stays open.
    Client own(port);
    own.cookie = cookie;
    auto answered = std::async(std::launch::async, [&] { return own.send(Request{"POST", "/api/capture", "{}", false, {}}).status; });
    for (int i = 0; i < 200 && threads.count() < 101; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads.count(), 101u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the closed sockets' last packets
    threads.release();
    EXPECT_EQ(answered.get(), 200);
    // Every connection has been dealt with once the user's own answer came
    // (the others were taken up first); only that request was served.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(e.fakes.captures.load(), before + 1);
    (*v)->stop();
}

TEST(Gate, ReconnectingClientsLeaveTheUsersPollsAnswered) {
    // Hundreds of connections opened and closed over and over (by another
    // user when this runs as root) while the user's page polls: the owner of
    // each connection is one small question to the kernel, not a read of
    // the whole socket table, so every poll is answered.
    auto & e = env();
    auto page = e.admitted();
    ossler_test::Churn churn(e.port(), 300, "GET /api/owner HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\n\r\n");
    ASSERT_TRUE(churn.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const Response r = page->get("/api/session/close-asked");
        if (r.status == 200) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 20);
}

TEST(Gate, InterfaceFiles) {
    auto c = env().admitted();
    std::string script;
    for (const auto & a : assets::all())
        if (a.path.ends_with(".js")) script = std::string(a.path);
    ASSERT_FALSE(script.empty());
    Response r = c->get(script);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(r.body, *assets::unpack(*assets::find(script)));
    const std::string page = *assets::unpack(*assets::find("/index.html"));
    for (const char * target : {"/", "/index.html", "/sessions/s1", "/nothing.js", "/api/whatever", "//index.html"}) {
        r = c->get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, page) << target;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
        EXPECT_EQ(r.header("cache-control"), "no-store") << target;
        // No other page may frame the view.
        EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << target;
        EXPECT_EQ(r.header("x-frame-options"), "DENY") << target;
    }
    for (const char * target : {"/a/../index.html", "/..", "/./index.html", "/assets/./x.js"}) {
        r = c->get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_TRUE(same_json(r.body, R"({"error":"The requested path is invalid."})")) << target;
    }
}

// A tab left open after the program quit meets whatever listens at the old
// port then; the page knows the program's replies by the run mark they all
// carry, so every kind of reply names it, and nothing refused for coming
// from elsewhere learns it.
TEST(Gate, EveryReplyNamesTheRun) {
    auto & e = env();
    const std::string mark = e.view->twin()->run_mark();
    EXPECT_EQ(mark.size(), 64u);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(mark, e.view->twin()->cookie_secret());
    auto link = e.view->twin()->boot_url();
    ASSERT_TRUE(link);
    Client fresh(e.port());
    const Response redirect = fresh.get(path_of(*link));
    ASSERT_EQ(redirect.status, 303);
    auto c = e.admitted();
    std::string script;
    for (const auto & a : assets::all())
        if (a.path.ends_with(".js")) script = std::string(a.path);
    const std::string base = e.view->twin()->base();
    const struct {
        const char * what;
        Request rq;
        bool admitted;
        long status;
    } cases[] = {
        {"a route", {"GET", "/api/owner", "", false, {}}, true, 200},
        {"a write", {"POST", "/api/capture", "{}", false, {"Origin: " + base}}, true, 200},
        {"the page", {"GET", "/", "", false, {}}, true, 200},
        {"a head of the page, which nothing takes", {"HEAD", "/", "", false, {}}, true, 404},
        {"a script", {"GET", script, "", false, {}}, true, 200},
        {"a path of the page", {"GET", "/sessions/s1", "", false, {}}, true, 200},
        {"a path outside the files", {"GET", "/a/../index.html", "", false, {}}, true, 400},
        {"a body that is no JSON", {"PUT", "/api/owner", "{", false, {}}, true, 400},
        {"no cookie", {"GET", "/api/owner", "", false, {}}, false, 401},
        {"the used link", {"GET", path_of(*link), "", false, {}}, false, 403},
        {"a write from another page", {"POST", "/api/capture", "{}", false, {"Origin: https://evil.example"}}, true, 403},
        {"an unknown route", {"POST", "/nothing", "{}", false, {}}, true, 404},
        {"a method a route does not take", {"PATCH", "/api/owner", "{}", false, {}}, true, 405},
    };
    EXPECT_EQ(redirect.header("x-ossler-run"), mark) << "the redirect";
    for (const auto & k : cases) {
        Client other(e.port());
        const Response r = k.admitted ? c->send(k.rq) : other.send(k.rq);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_EQ(r.headers.count("x-ossler-run"), 1u) << k.what;
        EXPECT_EQ(r.header("x-ossler-run"), mark) << k.what;
    }
    // A name rebound to this computer: a page of another site would read it.
    const Response rebound = c->send({"GET", "/api/owner", "", false, {"Host: attacker.example:" + std::to_string(e.port())}});
    EXPECT_EQ(rebound.status, 403);
    EXPECT_FALSE(rebound.has_header("x-ossler-run"));
}

// Every start listens where the kernel puts it, so each run has an origin of
// its own: a port held by another program is no obstacle, and the link, the
// Host check and the reported port follow the port of this start.
TEST(Start, EachStartServesOnAFreshPortThatTheLinkAndTheHostCheckFollow) {
    auto & d = commands::main_dispatcher();
    const auto port_answer = [&] {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        d.invoke("twin_port", {}, nullptr, [&](commands::Answer a) { p.set_value(std::move(a)); });
        return f.get().json;
    };
    auto busy = twin::http::listen_loopback(0);
    ASSERT_TRUE(busy);
    const std::uint16_t taken = *twin::http::local_port(*busy);
    std::vector<std::uint16_t> ports;
    std::vector<std::string> marks;
    for (int run = 0; run < 3; ++run) {
        auto t = twin::start(nullptr);
        ASSERT_TRUE(t) << t.error();
        const std::uint16_t port = (*t)->port();
        EXPECT_NE(port, taken);
        EXPECT_EQ((*t)->base(), "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(port_answer(), std::to_string(port));
        auto link = (*t)->boot_url();
        ASSERT_TRUE(link);
        EXPECT_EQ(link->rfind((*t)->base() + "/?k=", 0), 0u);
        if (!ports.empty()) {
            // The address of the run before is not this run's.
            const Response old = Client(port).send({"GET", path_of(*link), "", false, {"Host: 127.0.0.1:" + std::to_string(ports.back())}});
            EXPECT_EQ(old.status, 403);
        }
        Client c(port);
        const Response traded = c.get(path_of(*link));
        EXPECT_EQ(traded.status, 303);
        c.cookie = cookie_of(traded);
        const Response owner = c.get("/api/owner");
        EXPECT_EQ(owner.status, 200);
        // A run of its own: a page of the run before takes none of this run's replies.
        EXPECT_EQ(owner.header("x-ossler-run"), (*t)->run_mark());
        for (const auto & before : marks) EXPECT_NE(before, (*t)->run_mark());
        marks.push_back((*t)->run_mark());
        twin::stop();
        // Nothing answers at a stopped run's port.
        EXPECT_FALSE(Client(port).get("/").error.empty());
        ports.push_back(port);
    }
    ::close(*busy);
    // The kernel picks at random: three starts on one port would be chance of about 1 in 10^9.
    std::sort(ports.begin(), ports.end());
    EXPECT_NE(ports.front(), ports.back()) << ports.front();
}

TEST(Start, NoRandomSourceNoView) {
    twin::testing::set_entropy([](void *, std::size_t) { return false; });
    auto v = twin::View::open({});
    twin::testing::set_entropy(nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "OS CSPRNG unavailable");

    auto ok = twin::View::open({});
    ASSERT_TRUE(ok);
    auto & record = *(*ok)->twin();
    auto link = record.boot_url();
    ASSERT_TRUE(Client((*ok)->port()).get(path_of(*link)).status == 303);
    // The link is used; making the next one needs the random source.
    twin::testing::set_entropy([](void *, std::size_t) { return false; });
    auto none = record.boot_url();
    twin::testing::set_entropy(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "OS CSPRNG unavailable");
}

TEST(Start, TheProgramsViewStartsOnceAndOpensItsLink) {
    auto & e = env();
    auto & d = commands::main_dispatcher();
    const auto call = [&](const char * name) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        d.invoke(name, {}, nullptr, [&](commands::Answer a) { p.set_value(std::move(a)); });
        return f.get();
    };
    EXPECT_EQ(call("twin_port").json, "null");
    auto a = twin::start(nullptr);
    auto b = twin::start(nullptr);
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_EQ(a->get(), b->get());  // one record, one listener
    EXPECT_EQ(call("twin_port").json, std::to_string((*a)->port()));
    const auto opened = call("open_in_browser");
    EXPECT_TRUE(opened.ok) << opened.json;
    std::string link;
    for (int i = 0; i < 300 && link.empty(); ++i) {
        const std::string all = e.opened();
        if (auto p = all.find((*a)->base() + "/?k="); p != std::string::npos) link = all.substr(p, all.find('\n', p) - p);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(link.empty()) << e.opened();
    Client c((*a)->port());
    const Response r = c.get(path_of(link));
    EXPECT_EQ(r.status, 303);
    c.cookie = cookie_of(r);
    EXPECT_TRUE(same_json(c.get("/api/launch").body, R"({"accountUrl":null,"serviceUrl":null,"vaultDir":null,"dataDir":null})"));
    twin::stop();
    EXPECT_EQ(twin::running(), nullptr);
    EXPECT_EQ(call("twin_port").json, "null");
}

// The real program with the browser-view seam: the opener gets the link,
// the link gives the cookie, and a command round trip works.
TEST(Program, OpensTheBrowserViewUnderTheTestSeam) {
    auto & e = env();
    const auto data = e.root / "program-data";
    const auto vault = e.root / "program-vault";
    std::filesystem::create_directories(vault);
    std::filesystem::remove(e.root / "opened");
    std::filesystem::remove(e.root / "opener-key");
    std::vector<std::string> envs;
    for (char ** p = environ; *p; ++p)
        if (!std::string_view(*p).starts_with("LLM_API_KEY=")) envs.emplace_back(*p);
    envs.push_back("OSSLER_TEST_OPEN_IN_BROWSER=1");
    // A summary key in the program's environment stays out of the browser's.
    envs.push_back("LLM_API_KEY=sk-of-the-program");
    envs.push_back("TAVELLE_OSSLER_DATA_DIR=" + data.string());
    envs.push_back("TAVELLE_OSSLER_VAULT_DIR=" + vault.string());
    std::vector<char *> envp;
    for (auto & s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = std::string(OSSLER_BIN_DIR) + "/ossler-desktop";
    char * argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    std::string link;
    for (int i = 0; i < 1000 && link.empty(); ++i) {
        const std::string all = e.opened();
        if (auto p = all.find("http://127.0.0.1:"); p != std::string::npos) link = all.substr(p, all.find('\n', p) - p);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!link.empty()) {
        const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(link.substr(17, link.find('/', 17) - 17)));
        Client c(port);
        const Response r = c.get(path_of(link));
        EXPECT_EQ(r.status, 303);
        c.cookie = cookie_of(r);
        EXPECT_TRUE(same_json(c.get("/api/vault").body, R"({"items":[],"next":null,"total":0})"));
        EXPECT_TRUE(same_json(c.get("/api/vault?path=1").body, nlohmann::json{{"path", vault.string()}}.dump()));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(link.empty()) << "the opener never got a link";
    EXPECT_EQ(platform::read_file(e.root / "opener-key").value_or("none"), "unset\n");
}

}  // namespace
