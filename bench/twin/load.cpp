// bench_twin_load [--clients N] [--seconds S] [--path P]: N clients, each on its own
// thread with one keep-alive connection, send admitted requests to the
// browser view's /api/ routes for S seconds. Every reply must be 200 with
// a JSON body; afterwards the view must still answer. --path sends every
// request to that one route instead of a mix. The view runs in a child
// process, as it would serve a browser from another process. Prints the figures
// and exits 1 when any request failed or got no reply.
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_view.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each client thread fills its own tally and the totals are added up after the join, so the
// counters need no lock. Every request ends in exactly one of ok, failed or lost, so sent is their
// sum.
struct Tally {
    std::uint64_t sent = 0, ok = 0, failed = 0, lost = 0;
    std::vector<std::uint32_t> micros;  // latency of each answered request
    std::string first_problem;
};

// libcurl may hand over a body in several pieces, hence the append. Returning any other count than
// n * m would make it abort the transfer.
size_t collect(char * p, size_t n, size_t m, void * out) {
    static_cast<std::string *>(out)->append(p, n * m);
    return n * m;
}

// One request; true when it was answered with 200 and JSON.
bool request(CURL * c, const std::string & url, const std::string & cookie, Tally & t) {
    std::string body;
    // The handle is reused from call to call, which keeps its connection open. The options are
    // still set each time because the write target is this call's own local body.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    ++t.sent;
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A lost request adds no latency, so micros holds ok + failed entries.
    if (rc != CURLE_OK) {
        ++t.lost;
        if (t.first_problem.empty()) t.first_problem = url + ": " + curl_easy_strerror(rc);
        return false;
    }
    t.micros.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
    // With exceptions turned off, a body that does not parse, an empty one included, comes back as
    // discarded. A throw here would leave the client's thread and end the whole process.
    if (status != 200 || nlohmann::json::parse(body, nullptr, false).is_discarded()) {
        ++t.failed;
        if (t.first_problem.empty()) t.first_problem = url + ": status " + std::to_string(status) + " " + body.substr(0, 200);
        return false;
    }
    ++t.ok;
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    int clients = 200;
    double seconds = 10;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.1, std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--path") == 0) only = argv[i + 1];
    }
    // This comes before the view starts because the child inherits the environment set here.
    const auto home = twin_bench::private_home("twin-load");
    if (!home) return 2;
    const std::filesystem::path & root = *home;

    const auto view = twin_bench::start_child_view(true);
    if (!view) return 2;
    // Done once while the process has a single thread, so that the clients' curl_easy_init calls
    // do not have to do it at the same time.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string & base = view->base;
    const std::string & cookie = view->cookie;
    std::vector<std::string> urls = {base + "/api/launch", base + "/api/owner", base + "/api/vault?limit=5",
                                     base + "/api/vault?path=1", base + "/api/transcribe"};
    // The route is appended to the base as given, so it must begin with a slash.
    if (!only.empty()) urls = {base + only};

    // Sized in full before the threads start, because each thread keeps a reference to its
    // element.
    std::vector<Tally> tallies(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // A plain variable that the threads read: it is written before go is set, and they read it
    // only after seeing go, which makes the write visible to them.
    Clock::time_point until;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Tally & t = tallies[static_cast<std::size_t>(i)];
            CURL * c = curl_easy_init();
            // Counted after the handle exists, so that setting up the clients falls outside the
            // measured time.
            ++ready;
            while (!go) std::this_thread::yield();
            // Starting at the client's own index spreads the routes: with five urls, client 7
            // begins at index 2. The deadline is checked only between requests, so one already
            // under way runs to its end.
            for (std::size_t k = static_cast<std::size_t>(i); Clock::now() < until; ++k) request(c, urls[k % urls.size()], cookie, t);
            curl_easy_cleanup(c);
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto & th : threads) th.join();
    // Taken after the join, so it includes requests that ran past the deadline, and the rate
    // divides by the time really spent.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // The first request of each client also opens its connection.
    double first_max = 0;
    // This relies on micros still being in sending order; only the merged copy is sorted later. If
    // a client's first request was lost, its first answered one counts instead.
    for (auto & t : tallies)
        if (!t.micros.empty()) first_max = std::max(first_max, t.micros.front() / 1000.0);
    Tally all;
    for (auto & t : tallies) {
        all.sent += t.sent;
        all.ok += t.ok;
        all.failed += t.failed;
        all.lost += t.lost;
        all.micros.insert(all.micros.end(), t.micros.begin(), t.micros.end());
        // Keeps the problem of the lowest-numbered client that had one, which need not be the
        // earliest in time.
        if (all.first_problem.empty()) all.first_problem = t.first_problem;
    }
    std::sort(all.micros.begin(), all.micros.end());
    // Picks an element of the sorted latencies without interpolating: of 10 values, p = 0.50 takes
    // index 5, the sixth smallest. The min keeps the index inside the vector, and the division
    // turns microseconds into milliseconds.
    const auto pct = [&](double p) -> double {
        if (all.micros.empty()) return 0;
        return all.micros[std::min(all.micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.micros.size())))] / 1000.0;
    };
    // The view still answers afterwards.
    Tally after;
    CURL * c = curl_easy_init();
    // Uses a fresh handle and a separate tally, so this request does not alter the figures but
    // does count in the verdict.
    const bool answers = request(c, base + "/api/launch", cookie, after);
    curl_easy_cleanup(c);

    std::printf("clients %d, %.1f s: %llu requests, %llu ok, %llu failed, %llu lost; %.0f requests/s\n", clients, elapsed,
                static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.ok),
                static_cast<unsigned long long>(all.failed), static_cast<unsigned long long>(all.lost),
                static_cast<double>(all.sent) / elapsed);
    std::printf("latency ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f (first request of a client, with its connect: max %.2f); "
                "the view answers afterwards: %s\n",
                pct(0.50), pct(0.90), pct(0.99), all.micros.empty() ? 0.0 : all.micros.back() / 1000.0, first_max,
                answers ? "yes" : "no");
    if (!all.first_problem.empty()) std::printf("first problem: %s\n", all.first_problem.c_str());
    // Waits for the child to exit before its home folder is removed below.
    view->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    // Without the check on sent, a run that made no request would pass, having no failures.
    const bool good = all.failed == 0 && all.lost == 0 && all.sent > 0 && answers;
    std::printf("%s\n", good ? "1 passed, 0 failed" : "0 passed, 1 failed");
    return good ? 0 : 1;
}
