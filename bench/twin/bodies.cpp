// bench_twin_bodies [--clients N] [--mib M] [--limit-mib L]: memory of the browser view while
// N clients send an M MiB body each at once (by default 8 of 64 MiB), for
// three kinds of request: a session save (JSON), a section recording (raw
// WAV), and a recording of zeros that must be refused. The view runs in a
// child process; its peak resident memory above the idle level (VmHWM after
// clear_refs) and what it still holds a second later are printed per kind.
// Exits 1 when a request got an unexpected answer or a peak reached L MiB
// (1024 by default).
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_view.h"
#include "wav.h"

namespace {

using Clock = std::chrono::steady_clock;

// A value in kB of /proc/<pid>/status ("VmRSS", "VmHWM"), or 0.
std::uint64_t status_kb(pid_t pid, const std::string & key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

size_t discard(char *, size_t n, size_t m, void *) { return n * m; }

long put(const std::string & url, const std::string & cookie, const std::string & body, const char * type) {
    CURL * c = curl_easy_init();
    curl_slist * h = curl_slist_append(nullptr, type);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return status;
}

}  // namespace

int main(int argc, char ** argv) {
    int clients = 8;
    std::size_t mib = 64;
    double limit_mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        if (std::strcmp(argv[i], "--limit-mib") == 0) limit_mib = std::atof(argv[i + 1]);
    }
    const auto home = twin_bench::private_home("twin-bodies");
    if (!home) return 2;
    const std::filesystem::path & root = *home;
    std::filesystem::create_directories(root / "bin");  // no converter: recordings stay WAV
    ::setenv("PATH", (root / "bin").c_str(), 1);

    const auto view = twin_bench::start_child_view(false);
    if (!view) return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const pid_t child = view->pid;
    const std::string & base = view->base;
    const std::string & cookie = view->cookie;

    // One request first, so that the idle level includes a served request.
    (void)put(base + "/api/owner", cookie, "{\"name\":\"Idle\"}", "Content-Type: application/json");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t idle = status_kb(child, "VmRSS");

    const std::size_t bytes = mib << 20;
    struct Kind {
        const char * name;
        long expect;
        std::vector<std::string> bodies;
        std::vector<std::string> urls;
        const char * type;
    };
    std::vector<Kind> kinds(3);
    kinds[0] = {"session save (JSON)", 200, {}, {}, "Content-Type: application/json"};
    kinds[1] = {"recording (WAV)", 200, {}, {}, "Content-Type: audio/wav"};
    kinds[2] = {"recording of zeros", 400, {}, {}, "Content-Type: audio/wav"};
    for (int i = 0; i < clients; ++i) {
        const std::string id = "big-" + std::to_string(i);
        std::string md(bytes - 100, 'a');
        kinds[0].bodies.push_back("{\"id\":\"" + id + "\",\"md\":\"" + md + "\",\"sidecar\":\"{\\\"id\\\":\\\"" + id + "\\\"}\"}");
        kinds[0].urls.push_back(base + "/api/vault");
        const auto data = static_cast<std::uint32_t>(bytes - 44);
        kinds[1].bodies.push_back(bench::wav_header(data) + std::string(data, '\x01'));
        kinds[1].urls.push_back(base + "/api/vault/audio?id=" + id + "&section=s0");
        kinds[2].bodies.push_back(std::string(bytes, '\0'));
        kinds[2].urls.push_back(base + "/api/vault/audio?id=" + id + "&section=s1");
    }

    bool good = true;
    std::printf("%d clients, %zu MiB each; idle %.0f MiB resident\n", clients, mib, idle / 1024.0);
    std::printf("%-22s %10s %12s %12s %8s\n", "kind", "answers", "peak (MiB)", "held (MiB)", "seconds");
    for (auto & k : kinds) {
        reset_peak(child);
        std::vector<long> statuses(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                const auto n = static_cast<std::size_t>(i);
                statuses[n] = put(k.urls[n], cookie, k.bodies[n], k.type);
            });
        for (auto & t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t peak = status_kb(child, "VmHWM");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t held = status_kb(child, "VmRSS");
        int expected = 0;
        for (long s : statuses) expected += s == k.expect;
        const double peak_mib = (peak > idle ? peak - idle : 0) / 1024.0;
        std::printf("%-22s %6d/%-3d %12.0f %12.0f %8.1f\n", k.name, expected, clients, peak_mib,
                    (held > idle ? held - idle : 0) / 1024.0, seconds);
        if (expected != clients || peak_mib >= limit_mib) good = false;
    }
    view->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::printf("%s\n", good ? "1 passed, 0 failed" : "0 passed, 1 failed");
    return good ? 0 : 1;
}
