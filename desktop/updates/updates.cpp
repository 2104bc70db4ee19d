/*
 * Finds, verifies and installs newer releases of the program, and offers this as three commands. A
 * check moves the state from Current through Checking and Downloading to Ready, with the verified
 * bytes held in memory; update_restart takes those bytes, verifies them again, installs them and
 * asks the app to restart. m_ guards the state, versions, error and held bytes, and is not held
 * during network or install work; sleep_m_ guards the flags of the periodic task. start has to
 * come first, because the state begins as Off and check acts only in Current.
 */
#include "updates/updates.h"

#include <cstdlib>
#include <cstdio>

#include "assets/config.h"
#include "close_guard/close_guard.h"
#include "commands/runtime.h"
#include "i18n/i18n.h"
#include "updates/install.h"
#include "updates/minisign.h"

namespace updates {

namespace {

// Empty items are dropped and null gives an empty list, so "a,,b," yields "a" and "b".
std::vector<std::string> split_list(const char * text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a comma, find gives npos and substr takes the whole rest, so the last item is
        // stored before the loop ends.
        if (const auto item = rest.substr(0, comma); !item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Runs twice for a release: after the download and again just before installing. An empty Status
// means every test passed.
platform::Status check_signature(const Config & config, std::string_view bytes, const Release & release) {
    auto key = minisign::read_public_key(config.pubkey);
    if (!key) return platform::fail(key.error());
    auto sig = minisign::read_signature(release.signature);
    if (!sig) return platform::fail(sig.error());
    if (auto ok = minisign::verify(bytes, *sig, *key); !ok) return ok;
    // The signature covers the package bytes, but the announced version comes from the manifest.
    // Comparing the two stops an older, validly signed package from being offered under a higher
    // number.
    if (config.require_signed_version) {
        const auto signed_for = minisign::signed_version(*sig);
        if (!signed_for)
            return platform::fail(
                "The update signature does not name the version it was signed for. The release must be signed again with "
                "its version in the trusted comment.");
        if (*signed_for != release.version)
            return platform::fail("The update was signed for version " + *signed_for + " but the update endpoint announced version " +
                                  release.version +
                                  ". The endpoint response may have been tampered with to force installing a different release.");
    }
    return {};
}

// What the status says when the server could not be reached (no network,
// no name, a refused connection or certificate): a plain sentence; the
// transport's own text goes to the log.
std::string unreachable(const std::string & url, const std::string & detail) {
    std::fprintf(stderr, "[updates] %s could not be reached: %s\n", url.c_str(), detail.c_str());
    return i18n::text("native.updates.unreachable");
}

}  // namespace

const char * state_name(State s) {
    switch (s) {
        case State::Off: return "off";
        case State::Current: return "current";
        case State::Checking: return "checking";
        case State::Downloading: return "downloading";
        case State::Ready: return "ready";
        case State::Installing: return "installing";
        case State::Installed: return "installed";
    }
    // Reached only by a value outside the enumerators.
    return "off";
}

commands::Json Status::to_json() const {
    commands::Json j = commands::Json::object();
    j["state"] = state_name(state);
    j["current"] = current;
    // Both keys are present in every reply, with null for an absent value.
    j["next"] = next ? commands::Json(*next) : commands::Json(nullptr);
    j["error"] = error ? commands::Json(*error) : commands::Json(nullptr);
    return j;
}

Config build_config() {
    const auto & app = assets::app_config();
    Config c;
    c.endpoints = app.updater.endpoints;
    // The trusted domain is taken from the first endpoint alone. If that has no readable host the
    // domain stays empty, and trusted_download then refuses every address.
    if (!c.endpoints.empty()) {
        if (auto url = platform::parse_url(c.endpoints.front()); url && url->host) c.domain = *url->host;
    }
    c.pubkey = app.updater.pubkey;
    c.require_signed_version = app.updater.require_signed_version;
    c.current_version = app.version;
    c.install_dir = program_dir();
    if (const char * ca = std::getenv("OSSLER_TEST_UPDATE_CA"); ca && *ca) c.ca_file = ca;
    // getenv gives null for an unset variable, which split_list turns into an empty list.
    c.connect_to = split_list(std::getenv("OSSLER_TEST_UPDATE_CONNECT_TO"));
    return c;
}

bool trusted_download(const platform::Url & url, std::string_view domain) {
    if (url.scheme != "https") return false;
    // The match is exact, so a subdomain is refused too. The empty test matters because an empty
    // host would otherwise equal an empty domain.
    if (!url.host || *url.host != domain || domain.empty()) return false;
    if (url.port) return false;
    if (!url.username.empty() || !url.password.empty()) return false;
    if (url.path.size() < 7 || !url.path.starts_with("/media/")) return false;
    // This is a plain substring search, so a harmless-looking name such as "/media/v1..2/app" is
    // refused as well.
    if (url.path.find("..") != std::string::npos) return false;
    return true;
}

Updater::Updater(Config config) : config_(std::move(config)) {}

// The periodic task uses this object through its captured pointer, so destruction waits until the
// task has cleared task_alive_. A check it is running finishes first, since stop only cuts short
// the waits. With no task started, the wait returns at once.
Updater::~Updater() {
    stop();
    std::unique_lock lock(sleep_m_);
    sleep_cv_.wait(lock, [&] { return !task_alive_; });
}

platform::HttpRequest Updater::request(const std::string & url) const {
    platform::HttpRequest r;
    r.url = url;
    r.connect_timeout = config_.connect_timeout;
    r.read_timeout = config_.read_timeout;
    r.total_timeout = config_.total_timeout;
    // A redirect could lead away from the address that trusted_download approved. Left unfollowed,
    // a 3xx answer fails the 200 to 299 test in fetch.
    r.follow_redirects = false;
    r.https_only = true;
    r.ca_file = config_.ca_file;
    r.connect_to = config_.connect_to;
    return r;
}

// The result has three outcomes: a failure text, an empty optional when there is nothing newer, or
// the release with its verified bytes. Call it without holding m_, which it locks itself.
platform::Result<std::optional<Updater::Fetched>> Updater::fetch() {
    if (config_.endpoints.empty()) return platform::fail("Updater does not have any endpoints set.");
    // All endpoints are tested before the first request, so one insecure entry fails the check
    // even when it is last in the list.
    for (const auto & endpoint : config_.endpoints) {
        const auto url = platform::parse_url(endpoint);
        if (!url || url->scheme != "https")
            return platform::fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
    const auto running = assets::parse_semver(config_.current_version);
    if (!running) return platform::fail("the running version " + config_.current_version + " is not a semantic version");

    std::optional<Release> offered;
    std::string last_error;
    // Endpoints are tried in order. An unreachable server, a bad status or an unreadable manifest
    // moves on to the next one, while a 204 or a version that is not newer settles the check
    // without asking the rest.
    for (const auto & endpoint : config_.endpoints) {
        platform::HttpRequest req = request(endpoint);
        req.headers.push_back({"Accept", "application/json"});
        auto answer = platform::http_request(req);
        if (!answer) {
            last_error = unreachable(endpoint, answer.error());
            continue;
        }
        if (answer->status == 204) return std::optional<Fetched>();
        if (answer->status < 200 || answer->status > 299) {
            last_error = "update endpoint did not respond with a successful status code";
            continue;
        }
        auto release = read_manifest(answer->body, config_.platform_key);
        if (!release) {
            last_error = release.error();
            continue;
        }
        // An equal or older version counts as no update: running 1.4.0 and offered 1.4.0 compare
        // as 0. The dereference relies on read_manifest having accepted only versions that parse.
        if (compare(*assets::parse_semver(release->version), *running) <= 0) return std::optional<Fetched>();
        offered = std::move(*release);
        break;
    }
    // Getting here without an offer means every endpoint failed, so last_error holds the text of
    // the last failure.
    if (!offered) return platform::fail(last_error);

    const auto address = platform::parse_url(offered->url);
    if (!address || !trusted_download(*address, config_.domain)) return platform::fail(i18n::text("native.updates.untrusted"));

    {
        // Published before the transfer so that update_status can show the version on its way. The
        // lock ends with this block, or status calls would block for the whole download.
        std::lock_guard lock(m_);
        state_ = State::Downloading;
        next_ = offered->version;
    }
    // The request uses the parsed address that was just checked, not the raw manifest text.
    platform::HttpRequest req = request(address->href());
    req.headers.push_back({"Accept", "application/octet-stream"});
    auto download = platform::http_request(req);
    if (!download) return platform::fail(unreachable(address->href(), download.error()));
    if (download->status < 200 || download->status > 299)
        return platform::fail("Download request failed with status: " + std::to_string(download->status));
    if (auto ok = check_signature(config_, download->body, *offered); !ok) return platform::fail(ok.error());
    return std::optional<Fetched>(Fetched{std::move(*offered), std::move(download->body)});
}

void Updater::check() {
    {
        std::lock_guard lock(m_);
        // Testing and changing the state under one lock lets only one check run at a time. It also
        // means that a release already in Ready is not fetched again.
        if (state_ != State::Current) return;
        state_ = State::Checking;
        error_.reset();
    }
    auto outcome = fetch();
    std::lock_guard lock(m_);
    if (!outcome) {
        // Back to Current, so that a later check can try again. next_ is cleared because fetch may
        // have set it before the download failed.
        state_ = State::Current;
        next_.reset();
        error_ = i18n::message("native.updates.checkFailed", {{"reason", outcome.error()}});
    } else if (!*outcome) {
        state_ = State::Current;
        next_.reset();
    } else {
        state_ = State::Ready;
        // The version is copied before the next line moves the release away.
        next_ = (*outcome)->release.version;
        pending_ = std::move(**outcome);
    }
}

// Returns true when the full time has passed and false once stopped_ is set, even if that happened
// before the call. The predicate also absorbs spurious wakeups.
bool Updater::sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(sleep_m_);
    return !sleep_cv_.wait_for(lock, d, [&] { return stopped_; });
}

void Updater::stop() {
    std::lock_guard lock(sleep_m_);
    // The flag is not cleared again, so a stopped updater cannot start its periodic task later.
    stopped_ = true;
    sleep_cv_.notify_all();
}

void Updater::start(const commands::AppHandle &) {
    {
        std::lock_guard lock(m_);
        current_ = config_.current_version;
        // Without a key built in, no release could ever be trusted: updates
        // stay off and nothing is fetched.
        if (config_.pubkey.empty()) return;
        state_ = State::Current;
    }
    {
        std::lock_guard lock(sleep_m_);
        if (task_alive_ || stopped_) return;
        // Set before the task is spawned, so that a destructor running right after start still
        // waits for it.
        task_alive_ = true;
    }
    // The task spends its life in its waits, on the pool for blocking work.
    commands::Runtime::shared().spawn_blocking([this] {
        // With the default settings the first check comes after 15 seconds, and each later one 6
        // hours (21,600,000 ms) after the previous check ended.
        if (sleep(config_.first_wait)) {
            do check();
            while (sleep(config_.period));
        }
        std::lock_guard lock(sleep_m_);
        task_alive_ = false;
        // Notifying under the lock keeps the destructor from leaving its wait and destroying the
        // condition variable during this call.
        sleep_cv_.notify_all();
    });
}

void Updater::update_check(const commands::AppHandle &) {
    commands::Runtime::shared().spawn_blocking([this] { check(); });
}

Status Updater::update_status() const {
    // One lock covers all four copies, so the reply never mixes fields from two different moments.
    std::lock_guard lock(m_);
    return Status{state_, current_, next_, error_};
}

platform::Status Updater::update_restart(const commands::AppHandle & app) {
    State was;
    std::optional<Fetched> pending;
    {
        std::lock_guard lock(m_);
        was = state_;
        const bool held = close_guard::ACTIVE.load();
        // Installed is accepted too: if a session held up the restart after an install, the next
        // call skips installing and only restarts.
        if (was != State::Ready && was != State::Installed) return platform::fail(i18n::text("native.updates.notReady"));
        if (held) return platform::fail(i18n::text("native.updates.session"));
        if (was == State::Ready) {
            // Leaving Ready under the lock makes a second call during the install fail as not
            // ready.
            state_ = State::Installing;
            error_.reset();
        }
        pending = std::move(pending_);
        pending_.reset();
    }
    if (was == State::Ready) {
        if (!pending) {
            std::lock_guard lock(m_);
            state_ = State::Current;
            return platform::fail(i18n::text("native.updates.notReady"));
        }
        // The bytes may have waited in memory for hours, so they are verified again right before
        // they replace program files.
        platform::Status installed = check_signature(config_, pending->bytes, pending->release);
        if (installed) installed = install_archive(pending->bytes, config_.install_dir);
        if (!installed) {
            const std::string text = i18n::message("native.updates.installFailed", {{"reason", installed.error()}});
            std::lock_guard lock(m_);
            state_ = State::Ready;
            error_ = text;
            // The bytes are put back, so another attempt needs no new download.
            pending_ = std::move(pending);
            return platform::fail(text);
        }
        std::lock_guard lock(m_);
        state_ = State::Installed;
    }
    // A session may have begun during the install. The state is already Installed, so a later call
    // can finish with the restart alone.
    if (close_guard::ACTIVE.load()) return platform::fail(i18n::text("native.updates.session"));
    if (app) app->restart();
    return {};
}

Updater & updater() {
    // Never deleted, so the destructor and its wait do not run for this instance at program exit.
    static Updater * u = new Updater(build_config());
    return *u;
}

void start(const commands::AppHandle & app) { updater().start(app); }

void install_commands(commands::Routes & r) {
    using commands::Outcome;
    using commands::Request;
    // Success here only means that the check was started; its outcome is read through
    // update_status.
    r.add("update_check", [](Request & rq) {
        updater().update_check(rq.app());
        return Outcome::success();
    });
    r.add("update_status", [](Request &) { return Outcome::success(updater().update_status().to_json()); });
    r.add("update_restart", [](Request & rq) {
        auto done = updater().update_restart(rq.app());
        return done ? Outcome::success() : Outcome::failure(done.error());
    });
}

}  // namespace updates
