// Keeping the program current: a background check 15 s after start and then
// every 6 hours asks the update endpoint for a newer release; a release at a
// trusted address is downloaded, its minisign signature checked, and kept in
// memory until update_restart installs it and restarts the program (never
// while a session holds).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/app.h"
#include "commands/json.h"
#include "commands/routes.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/url.h"
#include "updates/manifest.h"

namespace updates {

enum class State { Off, Current, Checking, Downloading, Ready, Installing, Installed };
const char * state_name(State s);

// The reply of update_status: {"state", "current", "next", "error"}.
struct Status {
    State state = State::Off;
    std::string current;
    std::optional<std::string> next;
    std::optional<std::string> error;
    commands::Json to_json() const;
};

struct Config {
    std::vector<std::string> endpoints;  // the manifest addresses
    std::string domain;                  // the service's domain: downloads must come from it
    std::string pubkey;                  // base64 of the minisign public-key file
    bool require_signed_version = true;
    std::string current_version;
    std::string platform_key = kPlatformKey;
    std::filesystem::path install_dir;   // where the program's files are replaced
    // Client settings of the manifest request and the download.
    std::chrono::seconds connect_timeout{60}, read_timeout{60}, total_timeout{900};
    std::string ca_file;                 // tests only: a CA to trust instead of the system's
    std::vector<std::string> connect_to; // tests only: curl connect-to entries
    std::chrono::milliseconds first_wait{15'000};
    std::chrono::milliseconds period{21'600'000};
};

// This build's settings: the endpoint, domain and key of the application
// configuration, the program's folder, and the test-only variables
// OSSLER_TEST_UPDATE_CA (a CA file) and OSSLER_TEST_UPDATE_CONNECT_TO
// (curl connect-to entries separated by ",").
Config build_config();

// The download-address rule: https, exactly the service's domain, no port,
// no user or password, a path of at least 7 characters beginning with
// "/media/" and without "..".
bool trusted_download(const platform::Url & url, std::string_view domain);

// The one update record and its operations.
class Updater {
public:
    explicit Updater(Config config);
    // Ends the periodic task and waits for it.
    ~Updater();

    // Sets the running version and state current, then starts the periodic
    // check on the async runtime. Returns at once. Without a public key the
    // state stays off: nothing is ever fetched.
    void start(const commands::AppHandle & app);

    // One check: only from state current; the outcome goes into the record.
    void check();

    // Starts one check as a task of its own; returns at once.
    void update_check(const commands::AppHandle & app);

    Status update_status() const;

    // Installs the kept release and restarts; refused while a session holds.
    platform::Status update_restart(const commands::AppHandle & app);

    struct Fetched {
        Release release;
        std::string bytes;
    };
    // The newest release with its verified bytes, none, or a failure text.
    platform::Result<std::optional<Fetched>> fetch();

    // Ends the periodic task's waits (tests and exit).
    void stop();

private:
    platform::HttpRequest request(const std::string & url) const;
    bool sleep(std::chrono::milliseconds d);

    const Config config_;
    mutable std::mutex m_;
    State state_ = State::Off;
    std::string current_;
    std::optional<std::string> next_, error_;
    std::optional<Fetched> pending_;

    std::mutex sleep_m_;
    std::condition_variable sleep_cv_;
    bool stopped_ = false;
    bool task_alive_ = false;  // the periodic task runs (guarded by sleep_m_)
};

// The process-wide updater, built from build_config() on first use.
Updater & updater();

void start(const commands::AppHandle & app);

// Binds update_check, update_status and update_restart.
void install_commands(commands::Routes & routes);

}  // namespace updates
