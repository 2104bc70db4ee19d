// Redirects of requests made over https: none leads to plain http, with or
// without credentials; redirects within https and between plain http
// addresses are followed as before.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "../../../tests/fakes/test_tls.h"
#include "listening_server.h"
#include "platform/http_client.h"
#include "temp_dir.h"

namespace {

// A loopback server that answers /next with "here" and /to?<where> with a
// redirect there; it counts what reaches it.
template <class Server>
class Redirector {
public:
    // Passes its arguments on to the server: certificate and key paths for the TLS one, none for
    // the plain one.
    template <class... A>
    explicit Redirector(A &&... a) : http_(std::forward<A>(a)...) {
        // The pattern matches any path, and the count rises before the branch, so a followed
        // redirect within one server adds two: one for /to and one for /next.
        http_.server().Get(".*", [this](const httplib::Request & req, httplib::Response & res) {
            ++seen_;
            if (req.path == "/to") {
                res.status = 302;
                res.set_header("Location", req.get_param_value("where"));
                return;
            }
            res.set_content("here", "text/plain");
        });
        http_.listen();
    }
    // Stops the server before the members go: seen_ is declared last and destroyed first, while
    // the handler still uses it through this.
    ~Redirector() { http_.stop(); }
    int port() const { return http_.port(); }
    int seen() const { return seen_.load(); }

private:
    ossler_test::ListeningServer<Server> http_;
    // Atomic because the handler counts on a server thread while the test reads from its own.
    std::atomic<int> seen_{0};
};

TEST(HttpRedirects, ARequestOverHttpsFollowsNoRedirectToPlainHttp) {
    ossler_test::TempDir dir;
    const ossler_test::Certificates certs(dir, {});
    Redirector<httplib::SSLServer> secure(certs.cert.c_str(), certs.key.c_str());
    Redirector<httplib::Server> plain;
    const std::string https = "https://127.0.0.1:" + std::to_string(secure.port());
    const std::string http = "http://127.0.0.1:" + std::to_string(plain.port());

    struct Case {
        const char * what;
        std::string from, where;
        bool bearer;
        bool followed;
    };
    const Case cases[] = {
        {"https to plain http", https, http + "/next", false, false},
        {"https to plain http, with a bearer", https, http + "/next", true, false},
        {"https to https", https, https + "/next", false, true},
        {"https to https, with a bearer", https, https + "/next", true, true},
        {"plain http to plain http", http, http + "/next", false, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The plain server is shared by the cases, so a refused redirect is judged by the change
        // in its count, not by the total.
        const int plain_before = plain.seen();
        platform::HttpRequest rq;
        // The target is itself a URL, so it is encoded to travel as one query value; the server
        // gets it back decoded for the Location header.
        rq.url = c.from + "/to?where=" + httplib::detail::encode_query_param(c.where);
        rq.ca_file = certs.ca.string();
        rq.env_proxy = false;
        rq.follow_redirects = true;
        if (c.bearer) rq.headers.emplace_back("Authorization", "Bearer secret");
        const auto r = platform::http_request(rq);
        if (c.followed) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "here");
        } else {
            // Either an error or an answer other than 200, such as the 302 itself, passes as not
            // followed. The count below then shows that no request went out to the plain server,
            // even one whose answer was dropped.
            EXPECT_FALSE(r && r->status == 200) << "followed to " << c.where;
            EXPECT_EQ(plain.seen(), plain_before) << "the plain http server was reached";
        }
    }
}

}  // namespace
