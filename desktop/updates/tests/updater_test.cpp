// The update record against a loopback HTTPS endpoint with a test CA:
// checks, downloads, signatures, the address rule, and restarts with their
// install.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "../../commands/tests/harness.h"
#include "../../tray/tests/fakes.h"
#include "close_guard/close_guard.h"
#include "fixture.h"
#include "i18n/i18n.h"
#include "updates/updates.h"

namespace {

using namespace std::chrono_literals;
using ossler_test::UpdateServer;

// This path also stands in the endpoint that config() sets. Change both together, or the updater
// asks for a path that has no answer.
constexpr const char * kManifest = "/ossler/latest.json";
// The path has to stay below /media/, because the address rule refuses other paths and no download
// would start.
constexpr const char * kArchive = "/media/ossler-0.4.0.tar.gz";

// The text is built in the language active at the time of the call, so expectations made with it
// belong after SetUp has chosen English.
std::string check_failed(const std::string & reason) {
    return i18n::message("native.updates.checkFailed", {{"reason", reason}});
}

// Keys, certificates and their directory are made once and shared by all tests, while the install
// folder, the server and the archive are new for each test. A test usually sets the server's
// answers, runs an updater built from config(), and then looks at its status, the server's request
// counts and the installed files.
class Updates : public ::testing::Test {
protected:
    // The directory comes first, since the keys and certificates are created in it.
    static void SetUpTestSuite() {
        dir_ = new ossler_test::TempDir;
        keys_ = new ossler_test::Keys(*dir_, "release");
        other_keys_ = new ossler_test::Keys(*dir_, "other");
        certs_ = new ossler_test::Certificates(*dir_);
    }
    // Reverse order of creation, so the directory goes last, after everything that was built on
    // it.
    static void TearDownTestSuite() {
        delete certs_;
        delete other_keys_;
        delete keys_;
        delete dir_;
    }

    // The language and the session flag belong to the whole process, so each test sets them again
    // and does not inherit what an earlier one left. The archive has to exist before signature()
    // is called, because that signs its bytes.
    void SetUp() override {
        i18n::set_active("en");
        close_guard::ACTIVE.store(false);
        install_dir_ = std::make_unique<ossler_test::TempDir>();
        // Each old file carries its own name in its content, such as `old tapwell`, so a test can
        // tell a replaced file from an untouched or a mixed-up one.
        for (const char * f : {"ossler-desktop", "lexstamp", "tapwell"})
            platform::write_file_atomic(install_dir_->path() / f, std::string("old ") + f, 0755);
        server_ = std::make_unique<UpdateServer>(*certs_);
        archive_ = ossler_test::archive(*dir_, {{"ossler-desktop", "new desktop"}, {"lexstamp", "new lexstamp"}, {"tapwell", "new tapwell"}});
    }
    // Needed as well when a failed ASSERT leaves a test early while the flag is still true.
    void TearDown() override { close_guard::ACTIVE.store(false); }

    // A complete configuration that reaches the test server under its public-looking name. Tests
    // change single fields of the returned copy to get the failure they want.
    updates::Config config() const {
        updates::Config c;
        c.endpoints = {"https://updates.test/ossler/latest.json"};
        c.domain = "updates.test";
        c.pubkey = keys_->config_text();
        // Below the 0.4.0 that offer() announces, so that release counts as newer.
        c.current_version = "0.3.0";
        c.install_dir = install_dir_->path();
        c.ca_file = certs_->ca.string();
        // Each entry sends connections for a host and port to the loopback server, while the URL
        // and the certificate check keep the original name. The cdn host is routed too, so a
        // download wrongly started from there would arrive and be counted instead of just failing
        // to resolve.
        c.connect_to = {"updates.test:443:127.0.0.1:" + std::to_string(server_->port()),
                        "cdn.updates.test:443:127.0.0.1:" + std::to_string(server_->port())};
        c.connect_timeout = 5s;
        c.read_timeout = 5s;
        c.total_timeout = 30s;
        return c;
    }

    // The address and signature are placed only under linux-x86_64, so the updater has to take
    // them from the platform entry; there are no top-level ones to fall back on.
    std::string manifest(const std::string & version, const std::string & url, const std::string & signature) const {
        commands::Json m = {{"version", version},
                            {"notes", "Better listening"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        return m.dump();
    }
    // The version goes only into the trusted comment and the signed bytes stay the same.
    // signature("0.5.0") is thus a valid signature of this archive that names another release.
    std::string signature(const std::string & version = "0.4.0") const {
        return keys_->sign(*dir_, archive_, "timestamp:1700000000\tfile:ossler-0.4.0.tar.gz\tversion:" + version);
    }
    // A release of 0.4.0 at the usual address with a good signature.
    void offer(const std::string & sig) {
        server_->answer(kManifest, {200, manifest("0.4.0", std::string("https://updates.test") + kArchive, sig)});
        server_->answer(kArchive, {200, archive_});
    }

    // A started updater whose first periodic check is far away.
    std::unique_ptr<updates::Updater> started(updates::Config c) {
        // Keeps the background check out of the way, so that request counts come only from the
        // test's own calls. It overwrites the caller's value, which is why tests of the first wait
        // build their Updater directly.
        c.first_wait = 1h;
        auto u = std::make_unique<updates::Updater>(std::move(c));
        u->start(nullptr);
        return u;
    }

    // The substitute text matches none of the old or new contents, so a lost file shows up as a
    // failed comparison.
    std::string installed(const char * name) const { return platform::read_file(install_dir_->path() / name).value_or("<missing>"); }

    static ossler_test::TempDir * dir_;
    static ossler_test::Keys * keys_;
    static ossler_test::Keys * other_keys_;
    static ossler_test::Certificates * certs_;
    std::unique_ptr<ossler_test::TempDir> install_dir_;
    std::unique_ptr<UpdateServer> server_;
    std::string archive_;
};

// Static members need a definition outside the class. They stay null until SetUpTestSuite fills
// them.
ossler_test::TempDir * Updates::dir_ = nullptr;
ossler_test::Keys * Updates::keys_ = nullptr;
ossler_test::Keys * Updates::other_keys_ = nullptr;
ossler_test::Certificates * Updates::certs_ = nullptr;

// A good release is on offer, so the count of zero shows that check() stops before any request.
// The current version is still empty although the configuration has 0.3.0: the record takes it
// over in start().
TEST_F(Updates, BeforeStartTheRecordIsOffAndChecksDoNothing) {
    updates::Updater u(config());
    offer(signature());
    EXPECT_EQ(u.update_status().to_json().dump(), R"({"state":"off","current":"","next":null,"error":null})");
    u.check();
    EXPECT_EQ(u.update_status().state, updates::State::Off);
    EXPECT_EQ(server_->count(kManifest), 0);
}

TEST_F(Updates, ANewerSignedReleaseIsDownloadedAndKept) {
    offer(signature());
    auto u = started(config());
    EXPECT_EQ(u->update_status().to_json().dump(), R"({"state":"current","current":"0.3.0","next":null,"error":null})");
    u->check();
    EXPECT_EQ(u->update_status().to_json().dump(), R"({"state":"ready","current":"0.3.0","next":"0.4.0","error":null})");
    EXPECT_EQ(server_->count(kArchive), 1);
    // While a release is kept, checks do nothing.
    u->check();
    // The count is still 1 after two checks, so the second one returned before it asked the
    // endpoint.
    EXPECT_EQ(server_->count(kManifest), 1);
}

// Each row ends in the state `current`, whether there was nothing newer or the check failed; only
// the error text tells the two apart. A failed check thus leaves no half-accepted release behind.
TEST_F(Updates, CheckOutcomes) {
    const std::string good = signature();
    const std::string base = std::string("https://updates.test") + kArchive;
    struct Case {
        const char * what;
        UpdateServer::Answer manifest;
        UpdateServer::Answer download;
        const char * state;
        std::string error;  // empty: none
    };
    // One byte longer than the archive that was signed, so the signature is sound but does not fit
    // the download.
    const std::string grown = archive_ + "x";
    // The rows with 0.3.0 and 0.2.9 carry a signature made for 0.4.0 and still report no error, so
    // an announcement that is not newer ends the check before its signature matters. In the row
    // signed for 0.5.0 both key and bytes are right, and only the comparison of the two versions
    // stops it.
    const Case cases[] = {
        {"the same version", {200, manifest("0.3.0", base, good)}, {200, archive_}, "current", ""},
        {"an older version", {200, manifest("0.2.9", base, good)}, {200, archive_}, "current", ""},
        {"no release (204)", {204, ""}, {200, archive_}, "current", ""},
        {"a bad status", {500, "oops"}, {200, archive_}, "current",
         check_failed("update endpoint did not respond with a successful status code")},
        {"a redirect is not followed", {302, "", "https://updates.test/elsewhere.json"}, {200, archive_}, "current",
         check_failed("update endpoint did not respond with a successful status code")},
        {"not a manifest", {200, "<html>"}, {200, archive_}, "current",
         check_failed("Could not fetch a valid release JSON from the remote")},
        {"no signature", {200, R"({"version":"0.4.0","url":")" + base + R"("})"}, {200, archive_}, "current",
         check_failed("the `signature` field was not set on the updater response")},
        {"a signature of other bytes (wrong size)", {200, manifest("0.4.0", base, good)}, {200, grown}, "current",
         check_failed("The update signature does not match the downloaded file.")},
        {"signed with another key", {200, manifest("0.4.0", base, other_keys_->sign(*dir_, archive_, "version:0.4.0"))},
         {200, archive_}, "current", check_failed("The update was signed with another key.")},
        {"a signature that is not base64", {200, manifest("0.4.0", base, "@@@")}, {200, archive_}, "current",
         check_failed("The update signature is not valid base64.")},
        {"signed for another version", {200, manifest("0.4.0", base, signature("0.5.0"))}, {200, archive_}, "current",
         check_failed("The update was signed for version 0.5.0 but the update endpoint announced version 0.4.0. The endpoint "
                      "response may have been tampered with to force installing a different release.")},
        {"a signature that names no version", {200, manifest("0.4.0", base, keys_->sign(*dir_, archive_, "timestamp:1\tfile:x"))},
         {200, archive_}, "current",
         check_failed("The update signature does not name the version it was signed for. The release must be signed again with its "
                      "version in the trusted comment.")},
        {"the archive is missing", {200, manifest("0.4.0", base, good)}, {404, ""}, "current",
         check_failed("Download request failed with status: 404")},
    };
    for (const auto & c : cases) {
        server_->answer(kManifest, c.manifest);
        server_->answer(kArchive, c.download);
        // A new updater for each row, so no error or kept release carries over from the row
        // before.
        auto u = started(config());
        u->check();
        const auto s = u->update_status();
        EXPECT_STREQ(updates::state_name(s.state), c.state) << c.what;
        EXPECT_EQ(s.error.value_or(""), c.error) << c.what;
        EXPECT_FALSE(s.next) << c.what;
        // With nothing kept, the restart is refused before an app is needed, so passing null is
        // enough here.
        EXPECT_EQ(u->update_restart(nullptr).error(), i18n::text("native.updates.notReady")) << c.what;
    }
}

// Version and signature are good in every round, so the address alone causes the refusal. Text
// that is no address at all gets the same message as one that breaks the rule.
TEST_F(Updates, UntrustedAddressesAreNeverDownloaded) {
    const std::string good = signature();
    for (const char * url : {"http://updates.test/media/a.tar.gz", "https://cdn.updates.test/media/ossler-0.4.0.tar.gz",
                             "https://updates.test:8443/media/a.tar.gz", "https://me@updates.test/media/a.tar.gz",
                             "https://updates.test/ossler-0.4.0.tar.gz", "https://updates.test/media",
                             "https://127.0.0.1/media/a.tar.gz", "not an address"}) {
        server_->answer(kManifest, {200, manifest("0.4.0", url, good)});
        server_->answer("/media/ossler-0.4.0.tar.gz", {200, archive_});
        auto u = started(config());
        u->check();
        const auto s = u->update_status();
        EXPECT_EQ(s.state, updates::State::Current) << url;
        EXPECT_EQ(s.error.value_or(""), check_failed(i18n::text("native.updates.untrusted"))) << url;
    }
    // The cdn row uses exactly this path and config() routes its host to the server, so a download
    // from there would be counted. The other rows have other paths and rest on the error text.
    EXPECT_EQ(server_->count(kArchive), 0);
}

TEST_F(Updates, TheEndpointMustBeHttpsAndItsCertificateTrusted) {
    offer(signature());
    auto plain = config();
    // Refused for its scheme, with a message of its own and not the one for an unreachable server.
    plain.endpoints = {"http://updates.test/ossler/latest.json"};
    auto u = started(plain);
    u->check();
    EXPECT_EQ(u->update_status().error.value_or(""),
              check_failed("The configured updater endpoint must use a secure protocol like `https`."));

    auto none = config();
    none.endpoints.clear();
    u = started(none);
    u->check();
    EXPECT_EQ(u->update_status().error.value_or(""), check_failed("Updater does not have any endpoints set."));

    auto untrusted_ca = config();
    untrusted_ca.ca_file.clear();  // the system's trust store does not know the test CA
    u = started(untrusted_ca);
    // The record has only the general sentence, while the cause goes to stderr. The capture
    // therefore has to surround the check.
    testing::internal::CaptureStderr();
    u->check();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(u->update_status().state, updates::State::Current);
    EXPECT_EQ(u->update_status().error.value_or(""), check_failed(i18n::text("native.updates.unreachable")));
    EXPECT_NE(log.find("certificate"), std::string::npos) << log;  // the detail is in the log
    EXPECT_EQ(server_->count(kArchive), 0);
}

// An empty key keeps the record off even after start(), though the current version is now filled
// in, unlike before start().
TEST_F(Updates, WithoutAKeyBuiltInUpdatesAreOffAndNothingIsFetched) {
    offer(signature());
    auto c = config();
    c.pubkey.clear();
    // Set directly and not through started(), which would replace it with an hour. The background
    // check then has its chance well within the 300 ms sleep below.
    c.first_wait = 10ms;
    updates::Updater u(c);
    u.start(nullptr);
    std::this_thread::sleep_for(300ms);  // long past the first wait
    u.check();
    u.update_check(nullptr);
    // Leaves time for a request to arrive in case update_check does its work on another thread.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(u.update_status().to_json().dump(), R"({"state":"off","current":"0.3.0","next":null,"error":null})");
    EXPECT_EQ(server_->count(kManifest), 0);
    EXPECT_EQ(server_->count(kArchive), 0);
}

// A server that cannot be reached is said in plain words, in the page's
// language; what the transport said goes to the log.
TEST_F(Updates, AnUnreachableServerIsSaidPlainly) {
    // A loopback port where nothing listens: bound for its number, then closed.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, which asks the system to pick a free one.
    // getsockname then reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ::close(sock);
    // The port is stored in network byte order and has to be converted before it goes into the
    // text of connect_to.
    const int port = ntohs(addr.sin_port);
    auto c = config();
    c.connect_to = {"updates.test:443:127.0.0.1:" + std::to_string(port)};
    const struct {
        const char * locale;
        const char * error;
    } cases[] = {
        {"en", "The Ossler could not check for a new version: The update server could not be reached. The Ossler tries again later."},
        {"de", "Der Ossler konnte nicht nach einer neuen Version suchen: Der Update-Server war nicht erreichbar. Der Ossler versucht "
               "es später noch einmal."},
    };
    // The language is set before the updater starts, so the whole run uses it. The expected
    // sentences are written out in full, which also covers the translation and how the reason is
    // put into it.
    for (const auto & k : cases) {
        i18n::set_active(k.locale);
        auto u = started(c);
        testing::internal::CaptureStderr();
        u->check();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(u->update_status().error.value_or(""), k.error);
        EXPECT_NE(log.find("[updates] https://updates.test/ossler/latest.json could not be reached: "), std::string::npos) << log;
    }
    i18n::set_active("en");

    // The download that breaks off (here: no answer in time): the same sentence.
    offer(signature());
    // The manifest comes at once, but the archive waits 3 s against a read timeout of 1 s, so the
    // check gets as far as the download and breaks off there.
    server_->answer(kArchive, {200, archive_, "", 3000ms});
    // A fresh configuration is needed, because c still points to the closed port.
    auto slow = config();
    slow.read_timeout = 1s;
    auto u = started(slow);
    testing::internal::CaptureStderr();
    u->check();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(u->update_status().state, updates::State::Current);
    EXPECT_EQ(u->update_status().error.value_or(""), check_failed(i18n::text("native.updates.unreachable")));
    EXPECT_NE(log.find(std::string("[updates] https://updates.test") + kArchive + " could not be reached: "), std::string::npos) << log;
}

// Both answers take 600 ms, so the check waits for the manifest until about 600 ms and for the
// archive until about 1200 ms. The status is read at about 250 and 850 ms, in the middle of each
// phase; change the delays and sleeps together.
TEST_F(Updates, CheckingAndDownloadingAreVisibleWhileTheyLast) {
    server_->answer(kManifest, {200, manifest("0.4.0", std::string("https://updates.test") + kArchive, signature()), "", 600ms});
    server_->answer(kArchive, {200, archive_, "", 600ms});
    auto u = started(config());
    // check() returns only when the download is done, so it needs its own thread for the status to
    // be read meanwhile.
    auto running = std::async(std::launch::async, [&] { u->check(); });
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(u->update_status().to_json().dump(), R"({"state":"checking","current":"0.3.0","next":null,"error":null})");
    // This call has to return at once. If it waited for the running check, the next status would
    // already be `ready`.
    u->check();  // a second check while one runs changes nothing
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(u->update_status().to_json().dump(), R"({"state":"downloading","current":"0.3.0","next":"0.4.0","error":null})");
    running.get();
    EXPECT_EQ(u->update_status().state, updates::State::Ready);
    EXPECT_EQ(server_->count(kManifest), 1);
}

TEST_F(Updates, StartChecksAfterItsFirstWait) {
    offer(signature());
    auto c = config();
    c.first_wait = 50ms;
    updates::Updater u(c);
    u.start(nullptr);
    // Polls for up to 200 times 25 ms, or 5 s, and goes on as soon as the release is ready, so a
    // slow machine does not fail the test.
    for (int i = 0; i < 200 && u.update_status().state != updates::State::Ready; ++i) std::this_thread::sleep_for(25ms);
    u.stop();
    EXPECT_EQ(u.update_status().state, updates::State::Ready);
}

// The way from a kept release to a restart: the archive is unpacked, the files are replaced, and
// the app is asked to restart once.
TEST_F(Updates, RestartInstallsTheKeptReleaseAndRestarts) {
    offer(signature());
    auto u = started(config());
    u->check();
    auto app = std::make_shared<ossler_test::FakeApp>();
    ASSERT_TRUE(u->update_restart(app).ok());
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(installed("ossler-desktop"), "new desktop");
    EXPECT_EQ(installed("tapwell"), "new tapwell");
    // The current version stays 0.3.0 after the install, because the running process is still the
    // old program.
    EXPECT_EQ(u->update_status().to_json().dump(), R"({"state":"installed","current":"0.3.0","next":"0.4.0","error":null})");
    // No leftovers beside the program.
    for (const auto & e : std::filesystem::directory_iterator(install_dir_->path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(Updates, ASessionHoldsTheRestartBack) {
    offer(signature());
    auto u = started(config());
    u->check();
    auto app = std::make_shared<ossler_test::FakeApp>();
    close_guard::ACTIVE.store(true);
    // The session is noticed before anything is touched: the files are the old ones, the release
    // is still kept, and the app was not asked to restart.
    const auto held = u->update_restart(app);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), "A meeting is active. End it before you restart the Ossler.");
    EXPECT_EQ(u->update_status().state, updates::State::Ready);
    EXPECT_EQ(installed("ossler-desktop"), "old ossler-desktop");
    EXPECT_EQ(app->restarts, 0);

    close_guard::ACTIVE.store(false);
    ASSERT_TRUE(u->update_restart(app).ok());  // the kept release, without a new download
    EXPECT_EQ(installed("ossler-desktop"), "new desktop");
    // Still one request for the archive, so the second attempt used the release kept from the
    // first check.
    EXPECT_EQ(server_->count(kArchive), 1);
}

TEST_F(Updates, AFailedInstallKeepsTheProgramAndTheNextRestartRetries) {
    offer(signature());
    auto u = started(config());
    u->check();
    // "tapwell" cannot be replaced: a folder with something in it stands there.
    const auto blocker = install_dir_->path() / "tapwell";
    // The file has to go first, since a folder cannot be created where a file of that name stands.
    std::filesystem::remove(blocker);
    std::filesystem::create_directories(blocker / "inside");
    auto app = std::make_shared<ossler_test::FakeApp>();
    const auto failed = u->update_restart(app);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("The new version could not be installed: ")) << failed.error();
    const auto s = u->update_status();
    EXPECT_EQ(s.state, updates::State::Ready);
    // An install error is stored as it was returned, without the sentence that check_failed() puts
    // around errors of a check.
    EXPECT_EQ(s.error.value_or(""), failed.error());
    EXPECT_EQ(app->restarts, 0);
    // The files replaced before the failure were put back.
    EXPECT_EQ(installed("ossler-desktop"), "old ossler-desktop");
    EXPECT_EQ(installed("lexstamp"), "old lexstamp");

    // This leaves no `tapwell` at all, so the retry also shows that the install can add a file
    // that has no old version to replace.
    std::filesystem::remove_all(blocker);
    ASSERT_TRUE(u->update_restart(app).ok());
    EXPECT_EQ(installed("ossler-desktop"), "new desktop");
    EXPECT_EQ(installed("tapwell"), "new tapwell");
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(server_->count(kArchive), 1);
    // The error of the first attempt is cleared by the successful one.
    EXPECT_EQ(u->update_status().error, std::nullopt);
}

// The session flag is looked at twice, before the install and again before the restart. This test
// raises it between the two, so the files are new but the program keeps running.
TEST_F(Updates, ASessionThatStartsDuringTheInstallHoldsTheRestart) {
    offer(signature());
    auto u = started(config());
    u->check();
    // A slow tar on PATH leaves time to start a session during the install.
    const auto bin = dir_->path() / "slow-bin";
    std::filesystem::create_directories(bin);
    // Sleeps for 0.3 s and then hands its arguments to the real tar. Its folder comes first on
    // PATH, so a tar looked up there by name is this one.
    platform::write_file_atomic(bin / "tar", "#!/bin/sh\nsleep 0.3\nexec /usr/bin/tar \"$@\"\n", 0755);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto app = std::make_shared<ossler_test::FakeApp>();
    auto restart = std::async(std::launch::async, [&] { return u->update_restart(app); });
    std::this_thread::sleep_for(100ms);
    // At about 100 ms the 300 ms sleep of the script is still running, so the flag set next comes
    // after the first look at it and before the second.
    EXPECT_EQ(u->update_status().state, updates::State::Installing);
    close_guard::ACTIVE.store(true);
    // Waits for the install to end, so PATH is put back only after tar has been started from it.
    const auto held = restart.get();
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), "A meeting is active. End it before you restart the Ossler.");
    EXPECT_EQ(u->update_status().state, updates::State::Installed);
    EXPECT_EQ(installed("ossler-desktop"), "new desktop");
    EXPECT_EQ(app->restarts, 0);

    close_guard::ACTIVE.store(false);
    // A marker: a second install would overwrite it with `new desktop`, so its survival proves
    // that the next call only restarts.
    platform::write_file_atomic(install_dir_->path() / "ossler-desktop", "touched after the install", 0755);
    ASSERT_TRUE(u->update_restart(app).ok());
    EXPECT_EQ(app->restarts, 1);
    EXPECT_EQ(installed("ossler-desktop"), "touched after the install");  // not installed again
}

// The dispatcher reaches the program's own updater and not one made by the fixture, so nothing
// here touches the test server. A check without a started updater still answers null, while a
// refused restart comes back as its message in a JSON string.
TEST_F(Updates, TheCommandsOfTheProgramsUpdater) {
    auto & d = commands::main_dispatcher();
    // This build's updater has not started: state off.
    EXPECT_EQ(ossler_test::call(d, "update_status").json, R"({"state":"off","current":"","next":null,"error":null})");
    EXPECT_EQ(ossler_test::call(d, "update_check").json, "null");
    EXPECT_EQ(ossler_test::call(d, "update_restart").json, R"("No new version is ready to install.")");
}

}  // namespace
