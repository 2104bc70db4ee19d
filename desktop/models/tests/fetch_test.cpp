// The download engine against a loopback model host: fresh and resumed
// downloads, part files that cannot be trusted, servers that ignore ranges,
// send too much, break off or fail, cancels, and the space check.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_fixture.h"
#include "i18n/i18n.h"
#include "models/fetch.h"
#include "models/host.h"
#include "platform/os_error.h"

namespace {

namespace fs = std::filesystem;
using ossler_test::body_of;
using ossler_test::Calls;
using ossler_test::Pin;
using Kind = models::FetchError::Kind;

std::string read(const fs::path & p) { return platform::read_file(p).value_or("<none>"); }

// The cancel flag belongs to the fixture and is shared by every try in a test, so a test that
// raises it must lower it before the next one.
class Fetch : public ossler_test::HostTest {
protected:
    models::Fetched<fs::path> run(const Pin & p, Calls & calls) {
        return models::fetch_file(dir_.path(), p.file(), cancel_, calls.on_progress(), calls.on_phase());
    }
    // The next try lands the whole `body`, asking only for what is not in
    // the part file (the range request `range`).
    void resumes(const Pin & p, const std::string & body, const char * range) {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well. The last recorded request is examined because earlier tries of the same
        // address are on the record too.
        Calls again;
        auto second = run(p, again);
        ASSERT_TRUE(second.ok()) << second.error().reason;
        EXPECT_EQ(read(*second), body);
        EXPECT_EQ(host_->seen(url_path(p)).back().range, range);
    }
    std::atomic<bool> cancel_{false};
};

TEST_F(Fetch, FreshDownloadLandsWholeAndLeavesNoPartFile) {
    const std::string body = body_of(200000);
    const Pin p = pin("sub/dir/model.bin", body);
    Calls calls;
    auto got = run(p, calls);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    EXPECT_EQ(*got, dir_ / "sub/dir/model.bin");
    EXPECT_EQ(read(*got), body);
    EXPECT_FALSE(fs::exists(dir_ / "sub/dir/model.bin.part"));
    ASSERT_FALSE(calls.progress.empty());
    EXPECT_EQ(calls.progress.back(), (std::pair<std::uint64_t, std::uint64_t>(200000, 200000)));
    // Checking is switched on once and off once: the file is hashed a single time.
    EXPECT_EQ(calls.phases, (std::vector<bool>{true, false}));
    const auto seen = host_->seen(url_path(p));
    ASSERT_EQ(seen.size(), 1u);
    // An empty range means the whole file was asked for.
    EXPECT_EQ(seen[0].range, "");
}

// What the part file holds before the try decides the request and the outcome.
TEST_F(Fetch, PartFileDecidesWhereTheDownloadStarts) {
    // The second argument varies the bytes, so bodies of equal length can differ.
    const std::string body = body_of(100000, 7);
    struct Case {
        const char * name;
        std::string part;          // the part file's bytes before the try
        std::string range;         // the Range header sent
        // Compared only in the case that sends a range; the others go by the bound in the else
        // branch.
        std::uint64_t first_report;  // the first progress report's received count
    } cases[] = {
        {"a third already there", body.substr(0, 33333), "bytes=33333-", 33333},
        {"complete but never renamed: not trusted", body, "", 100000},
        {"longer than the file: deleted", body + "xx", "", 0},
        {"empty", "", "", 0},
    };
    // Only a part file shorter than the pin is resumed. One of the full 100000 bytes, one of
    // 100002 and an empty one all lead to a request for the whole file.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ossler_test::TempDir dir;
        // Each case gets its own file name, numbered by its place in the array, so the host's
        // record for that address holds this case's request alone.
        const Pin p = pin(std::string("f") + std::to_string(&c - cases) + ".bin", body);
        platform::write_file_atomic(dir / (p.path + ".part"), c.part);
        Calls calls;
        auto got = models::fetch_file(dir.path(), p.file(), cancel_, calls.on_progress(), calls.on_phase());
        ASSERT_TRUE(got.ok()) << got.error().reason;
        EXPECT_EQ(read(*got), body);
        const auto seen = host_->seen(url_path(p));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].range, c.range);
        ASSERT_FALSE(calls.progress.empty());
        if (!c.range.empty()) {
            EXPECT_EQ(calls.progress.front().first, c.first_report);
        } else {
            // A fresh start reports at most 65537 bytes first. Had the complete part file been
            // counted, the first report would be 100000 and fail here.
            EXPECT_LE(calls.progress.front().first, 65536u + 1);
        }
    }
}

TEST_F(Fetch, WholeFileAnswerToARangeRequestStartsOver) {
    const std::string body = body_of(90000, 3);
    Pin p = pin("m.bin", body);
    // Replaces the answer that pin set up. The host now sends all 90000 bytes although only those
    // after 40000 were asked for; appending them would make a file of 130000 bytes, so the part
    // file must be begun again.
    host_->serve(url_path(p), ossler_test::ModelHost::File::ignoring_ranges(body));
    platform::write_file_atomic(dir_ / "m.bin.part", body.substr(0, 40000));
    Calls calls;
    auto got = run(p, calls);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    EXPECT_EQ(read(*got), body);
    EXPECT_EQ(host_->seen(url_path(p)).at(0).range, "bytes=40000-");
    // After the resume offset was reported, received restarted from zero.
    ASSERT_GE(calls.progress.size(), 2u);
    EXPECT_EQ(calls.progress[0].first, 40000u);
    EXPECT_LT(calls.progress[1].first, 40000u);
}

TEST_F(Fetch, BrokenTransferKeepsItsBytesAndTheNextTryResumes) {
    const std::string body = body_of(150000, 5);
    Pin p = pin("m.bin", body);
    // The host sends 50000 of the 150000 bytes and then breaks off.
    host_->serve(url_path(p), ossler_test::ModelHost::File::cut_after(body, 50000));
    Calls calls;
    auto first = run(p, calls);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, Kind::Failed);
    EXPECT_FALSE(first.error().reason.empty());
    // The part file must hold exactly the bytes that arrived: its length is the offset the next
    // try asks from.
    EXPECT_EQ(read(dir_ / "m.bin.part"), body.substr(0, 50000));
    EXPECT_FALSE(fs::exists(dir_ / "m.bin"));

    // The host is whole again, so the second try depends only on resuming at the right offset.
    host_->serve(url_path(p), body);
    ASSERT_NO_FATAL_FAILURE(resumes(p, body, "bytes=50000-"));
}

// Answers that are not the pinned file: nothing lands at the destination.
TEST_F(Fetch, WrongAnswersNeverLandAtTheDestination) {
    const std::string body = body_of(30000, 9);
    struct Case {
        const char * name;
        ossler_test::ModelHost::File file;
        Kind kind;
        const char * reason;  // Failed only
        // When true, the part file is not examined; only its deletion is asserted.
        bool part_kept;
    } cases[] = {
        {"longer than pinned", {body + "extra"}, Kind::Damaged, "", false},
        {"shorter than pinned", {body.substr(0, 29999)}, Kind::Damaged, "", false},
        {"other bytes of the same size", {body_of(30000, 10)}, Kind::Damaged, "", false},
        {"not found", {"", 404}, Kind::Failed, "http status: 404", true},
        {"server error", {"boom", 503}, Kind::Failed, "http status: 503", true},
        {"no content", {"", 204}, Kind::Failed, "HTTP 204", true},
        {"partial answer to a whole-file request", {body, 206}, Kind::Failed, "HTTP 206", true},
    };
    // The expected reasons take two forms: "http status: 404" for an error status, and "HTTP 204"
    // or "HTTP 206" for a success status that does not fit the request. The 206 case carries the
    // right bytes and still fails, because no range was asked for.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ossler_test::TempDir dir;
        Pin p = pin("m.bin", body);
        host_->serve(url_path(p), c.file);
        Calls calls;
        auto got = models::fetch_file(dir.path(), p.file(), cancel_, calls.on_progress(), calls.on_phase());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, c.kind);
        if (c.kind == Kind::Failed) {
            // Damaged carries no reason, so the text is compared for Failed alone.
            EXPECT_EQ(got.error().reason, c.reason);
        }
        EXPECT_FALSE(fs::exists(dir / "m.bin"));
        if (!c.part_kept) {
            // After a Damaged outcome the part file must be gone, or the next try would resume
            // from bytes already known to be wrong.
            EXPECT_FALSE(fs::exists(dir / "m.bin.part"));
        }
        // Received stays within the total even in the case that sends more than the pin.
        for (const auto & [r, t] : calls.progress) EXPECT_LE(r, t);
    }
}

TEST_F(Fetch, OversizedAnswerIsReadOnlyOneBytePastThePin) {
    const std::string body = body_of(20000, 2);
    // The host serves 420000 bytes while the pin is cut down to the first 20000. Those match the
    // digest, so only the surplus length gives the answer away.
    Pin p = pin("m.bin", body + body_of(400000, 4));
    p.bytes = body.size();
    p.sha256 = ossler_test::sha256_hex(body);
    // Hashing the part file shows how much was written: pinned size plus one.
    std::uint64_t hashed_len = 0;
    Calls calls;
    // The start of checking is the moment to measure: the part file is fully written, and it is
    // deleted once found damaged.
    auto got = models::fetch_file(dir_.path(), p.file(), cancel_, calls.on_progress(), [&](bool checking) {
        if (checking) hashed_len = models::file_length(dir_ / "m.bin.part");
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::Damaged);
    // One byte past the pin, 20000 + 1, is enough to prove the answer too long; the other 399999
    // are not written.
    EXPECT_EQ(hashed_len, 20001u);
    EXPECT_FALSE(fs::exists(dir_ / "m.bin.part"));
}

TEST_F(Fetch, RedirectsAreFollowed) {
    const std::string body = body_of(5000, 6);
    const Pin real = pin("real.bin", body, "acme/elsewhere");
    // The copy keeps the size and digest of the real file and changes only where it is requested
    // and where it lands.
    Pin p = real;
    p.path = "m.bin";
    // The revision has 40 hexadecimal digits, so the address counts as pinned and the try gets as
    // far as the request.
    const std::string moved = "/acme/model/resolve/89abcdef0123456789abcdef0123456789abcdef/m.bin";
    p.url = host_->url(moved);
    // The first address answers only with a redirect, so the body can have come only from the
    // second one.
    host_->serve(moved, ossler_test::ModelHost::File::redirect(real.url));
    Calls calls;
    auto got = run(p, calls);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    EXPECT_EQ(read(*got), body);
}

TEST_F(Fetch, DestinationInPlaceIsCheckedNotFetched) {
    const std::string body = body_of(70000, 8);
    const Pin p = pin("m.bin", body);
    platform::write_file_atomic(dir_ / "m.bin", body);
    Calls calls;
    auto got = run(p, calls);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(host_->seen().empty());
    // A file already in place gives a single report, complete from the start, and one round of
    // hashing.
    EXPECT_EQ(calls.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{70000, 70000}}));
    EXPECT_EQ(calls.phases, (std::vector<bool>{true, false}));

    // A wrong file in its place is replaced.
    platform::write_file_atomic(dir_ / "m.bin", body_of(70000, 99));
    // The wrong file has the pinned size, so only its digest can reveal it.
    Calls again;
    ASSERT_TRUE(run(p, again).ok());
    EXPECT_EQ(read(dir_ / "m.bin"), body);
    // The count covers both tries: none for the file that was right, one for its replacement.
    EXPECT_EQ(host_->seen().size(), 1u);
}

TEST_F(Fetch, CancelStopsAtEveryPointAndKeepsThePartFile) {
    const std::string body = body_of(300000, 11);
    {
        SCOPED_TRACE("before the start");
        const Pin p = pin("a.bin", body);
        // Raised before the call, so the try must end without a request.
        cancel_ = true;
        Calls calls;
        auto got = run(p, calls);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, Kind::Cancelled);
        EXPECT_TRUE(host_->seen().empty());
        // Left raised, the flag would end the next try before it began.
        cancel_ = false;
    }
    {
        SCOPED_TRACE("while the body waits");
        Pin p = pin("b.bin", body);
        // The host sends 100000 bytes and then keeps the connection open without sending more.
        host_->serve(url_path(p), ossler_test::ModelHost::File::cut_after(body, 100000, /*stall=*/true));
        Calls calls;
        auto got = models::fetch_file(dir_.path(), p.file(), cancel_, [&](std::uint64_t r, std::uint64_t) {
            // Raised by the report of the last byte to come, so the cancel has to be noticed while
            // the engine waits for data and not when a further block arrives.
            if (r >= 100000) cancel_ = true;
        }, nullptr);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, Kind::Cancelled);
        // What arrived before the cancel stays on disk for a later resume.
        EXPECT_EQ(read(dir_ / "b.bin.part"), body.substr(0, 100000));
        cancel_ = false;
        host_->release();
    }
    {
        SCOPED_TRACE("while hashing");
        const Pin p = pin("c.bin", body);
        auto got = models::fetch_file(dir_.path(), p.file(), cancel_, nullptr, [&](bool checking) {
            // Raised as hashing starts, when the whole body is on disk but not yet accepted.
            if (checking) cancel_ = true;
        });
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, Kind::Cancelled);
        // The complete part file is kept, but it must not take the final name, because its digest
        // was never confirmed.
        EXPECT_EQ(read(dir_ / "c.bin.part"), body);
        EXPECT_FALSE(fs::exists(dir_ / "c.bin"));
        cancel_ = false;
    }
}

// Covers a silent host at two points: before any byte of the body and partway through it.
TEST_F(Fetch, AHostThatStopsSendingEndsTheDownloadAfterTheStallLimit) {
    const std::string body = body_of(120000, 13);
    struct Case {
        const char * name;
        std::size_t sent;  // body bytes before the host stops
    } cases[] = {
        {"after the head", 0},
        {"in the middle of the body", 40000},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ossler_test::TempDir dir;
        Pin p = pin(std::string("s") + std::to_string(&c - cases) + ".bin", body);
        host_->serve(url_path(p), ossler_test::ModelHost::File::cut_after(body, c.sent, /*stall=*/true));
        const auto started = std::chrono::steady_clock::now();
        // The last argument shortens the stall limit to one second so the test ends quickly.
        auto got = models::fetch_file(dir.path(), p.file(), cancel_, nullptr, nullptr, std::chrono::seconds(1));
        ASSERT_FALSE(got.ok());
        // A loose bound: far above the one-second limit for slow machines, yet low enough to tell
        // a stall limit from an endless wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(got.error().kind, Kind::Failed);
        // The number in the text is the limit passed in, and the wording stays plural even for 1.
        EXPECT_EQ(got.error().reason, "no data arrived for 1 seconds");
        EXPECT_FALSE(fs::exists(dir / p.path));
        // What arrived stays for the next try; nothing arrived leaves no part file.
        if (c.sent == 0) {
            EXPECT_FALSE(fs::exists(dir / (p.path + ".part")));
        } else {
            EXPECT_EQ(read(dir / (p.path + ".part")), body.substr(0, c.sent));
        }
    }
    host_->release();
}

TEST_F(Fetch, UnsafePathsAreRefusedBeforeAnyRequest) {
    // Its pins are real and only the path is changed below, so each refusal is due to the path.
    const Pin good = pin("m.bin", "x");
    // An empty path, an absolute one, two that use "..", one with ".", an empty component in the
    // middle and one at the end.
    for (const char * path : {"", "/etc/passwd", "../m.bin", "a/../../m.bin", "./m.bin", "a//m.bin", "a/"}) {
        SCOPED_TRACE(path);
        Pin p = good;
        p.path = path;
        Calls calls;
        auto got = run(p, calls);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, Kind::Failed);
    }
    // Checked once after the loop: none of the paths led to a request.
    EXPECT_TRUE(host_->seen().empty());
}

TEST_F(Fetch, FilesWithoutRealPinsAreRefusedBeforeAnyRequest) {
    const Pin good = pin("m.bin", body_of(1000, 13));
    const std::string zeros40(40, '0'), zeros64(64, '0');
    const auto with_revision = [&](const std::string & revision) {
        Pin p = good;
        // "/resolve/" is 9 characters long, so the replacement starts at the first of the 40
        // revision digits.
        p.url.replace(p.url.find("/resolve/") + 9, 40, revision);
        return p;
    };
    struct Case {
        const char * name;
        Pin pin;
    };
    // Rows that list the good pin are altered by index below, so their order here must match those
    // indexes.
    std::vector<Case> cases = {
        {"digest of zeros", good},
        {"revision of zeros", with_revision(zeros40)},
        {"digest in capitals", good},
        {"short digest", good},
        {"revision not hexadecimal", with_revision(std::string(39, 'a') + "g")},
        {"no revision in the address", good},
    };
    cases[0].pin.sha256 = zeros64;
    // Six capitals replace six digits, so the length stays 64 and only the case of the letters is
    // wrong.
    cases[2].pin.sha256 = "ABCDEF" + good.sha256.substr(6);
    // Dropping the first digit leaves 63.
    cases[3].pin.sha256 = good.sha256.substr(1);
    // This address has no "/resolve/" part, so no revision can be found in it.
    cases[5].pin.url = host_->url("/acme/model/main/m.bin");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(models::pinned(c.pin.file()));
        Calls calls;
        auto got = run(c.pin, calls);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, Kind::Unpinned);
        // A list holding one such file fetches none of its files.
        const models::PinnedFile files[] = {good.file(), c.pin.file()};
        auto err = models::fetch_files(files, dir_ / "list", cancel_, nullptr, nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, Kind::Unpinned);
    }
    EXPECT_TRUE(host_->seen().empty());
    // The refusal comes before the destination folder is created.
    EXPECT_FALSE(fs::exists(dir_ / "list"));
    // The unaltered pin passes, so each refusal above comes from the one change made to it.
    EXPECT_TRUE(models::pinned(good.file()));
}

TEST_F(Fetch, ModelHostVariableRedirectsPinnedAddresses) {
    const std::string body = body_of(1000, 12);
    const Pin served = pin("m.bin", body);
    Pin p = served;
    // The address names the public service, but only the loopback host has this file; the download
    // succeeds only if the host part is replaced.
    p.url = std::string(models::kModelHost) + url_path(served);
    ::setenv("OSSLER_MODEL_HOST", (host_->base() + "/").c_str(), 1);
    Calls calls;
    auto got = run(p, calls);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    EXPECT_EQ(read(*got), body);
}

// An empty or absolute path is "invalid"; a path with a component that is empty, "." or ".." is
// "unsafe". Only whole components count, so "..a/b.." is accepted.
TEST(FetchRules, SafeSubpath) {
    struct Case {
        const char * rel;
        const char * want;  // joined path, or the refusal
    } cases[] = {
        {"a.bin", "/f/a.bin"},
        {"Embedding.mlmodelc/weights/weight.bin", "/f/Embedding.mlmodelc/weights/weight.bin"},
        {"..a/b..", "/f/..a/b.."},
        {"", "invalid relative path: "},
        {"/abs", "invalid relative path: /abs"},
        {"..", "unsafe relative path: .."},
        {"a/..", "unsafe relative path: a/.."},
        {".", "unsafe relative path: ."},
        {"a/./b", "unsafe relative path: a/./b"},
        {"a//b", "unsafe relative path: a//b"},
    };
    for (const auto & c : cases) {
        auto r = models::safe_subpath("/f", c.rel);
        // The joined path or the refusal is turned into one string, so a single column of
        // expectations serves both outcomes.
        EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.rel;
    }
    // The suffix is added to the full name and does not replace the extension; a dot in a folder
    // name changes nothing.
    EXPECT_EQ(models::part_path("/f/model.gguf"), fs::path("/f/model.gguf.part"));
    EXPECT_EQ(models::part_path("/f/a.b/c"), fs::path("/f/a.b/c.part"));
}

// The first "/resolve/" ends the repository, so the second row, with another "resolve" folder
// deeper in the path, gives the same result as the first. An address without it gives an empty
// repository.
TEST(FetchRules, RepositoryIsTheAddressBeforeResolve) {
    const struct {
        const char * url;
        const char * repository;
    } cases[] = {
        {"https://h.example/acme/model/resolve/0123/m.bin", "https://h.example/acme/model"},
        {"https://h.example/acme/model/resolve/0123/sub/resolve/m.bin", "https://h.example/acme/model"},
        {"https://h.example/acme/model/main/m.bin", ""},
        {"", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(models::repository({"m.bin", c.url, "", 0}), c.repository) << c.url;
}

// The division rounds up, with a minimum of 1: 1000000 bytes give 1 MB, 1000001 give 2, and
// 67108865, which is 64 MiB and one byte, gives 68. Even 0 gives 1.
TEST(FetchRules, NoSpaceMessageRoundsUpToDecimalMegabytes) {
    // The message follows the active locale, so it is fixed before the English text is compared.
    i18n::set_active("en");
    struct Case {
        std::uint64_t need;
        const char * mb;
    } cases[] = {{0, "1"}, {1, "1"}, {1000000, "1"}, {1000001, "2"}, {67108865, "68"}};
    for (const auto & c : cases)
        EXPECT_EQ(models::FetchError::no_space_message(c.need),
                  std::string("Not enough free disk space. Free ") + c.mb + " MB and try again.");
}

// The digests written out in the table check sha256_file independently of the test helper that
// supplies the expected value for the large file.
TEST(FetchRules, Sha256OfFiles) {
    ossler_test::TempDir dir;
    std::atomic<bool> cancel{false};
    struct Case {
        std::string content;
        const char * hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto & c : cases) {
        platform::write_file_atomic(dir / "f", c.content);
        auto d = models::sha256_file(dir / "f", cancel);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->hex, c.hex);
        // The length comes back together with the digest, so the caller learns the size from the
        // same reading.
        EXPECT_EQ(d->bytes, c.content.size());
    }
    const std::string big = body_of(200000, 13);
    platform::write_file_atomic(dir / "big", big);
    EXPECT_EQ(models::sha256_file(dir / "big", cancel)->hex, ossler_test::sha256_hex(big));

    auto missing = models::sha256_file(dir / "none", cancel);
    ASSERT_FALSE(missing.ok());
    // A file that cannot be opened fails with the system's text and error number.
    EXPECT_EQ(missing.error().reason, "No such file or directory (os error 2)");
    cancel = true;
    // The file exists and was hashed above, so the raised flag alone ends this call.
    EXPECT_EQ(models::sha256_file(dir / "big", cancel).error().kind, Kind::Cancelled);
}

TEST(FetchRules, VerifiedNeedsARegularFileOfPinnedSizeAndDigest) {
    ossler_test::TempDir dir;
    std::atomic<bool> cancel{false};
    platform::write_file_atomic(dir / "f", "hello");
    fs::create_directory(dir / "d");
    fs::create_symlink(dir / "f", dir / "link");
    const std::string hex = ossler_test::sha256_hex("hello");
    // The address is left empty: verified judges the file on disk and needs no place to fetch it
    // from.
    const Pin right{"f", "", hex, 5};
    // The digest is right and the size is off by one, so this passes for a match only if the size
    // is not compared.
    const Pin wrong_size{"f", "", hex, 6};
    // "hellO" has the same 5 bytes of length as "hello", so only the digest tells them apart.
    const Pin wrong_digest{"f", "", ossler_test::sha256_hex("hellO"), 5};
    EXPECT_TRUE(*models::verified(dir / "f", right.file(), cancel));
    EXPECT_TRUE(*models::verified(dir / "link", right.file(), cancel));
    EXPECT_FALSE(*models::verified(dir / "f", wrong_size.file(), cancel));
    EXPECT_FALSE(*models::verified(dir / "f", wrong_digest.file(), cancel));
    // A folder or a missing file gives a plain false and not an error; the dereference relies on
    // that.
    EXPECT_FALSE(*models::verified(dir / "d", right.file(), cancel));
    EXPECT_FALSE(*models::verified(dir / "none", right.file(), cancel));
}

TEST(FetchRules, FreeSpaceOfAMissingFolderIsItsNearestAncestors) {
    ossler_test::TempDir dir;
    const auto here = models::free_space_bytes(dir.path());
    ASSERT_TRUE(here.has_value());
    // None of the three folders exists, so the measurement has to climb to the temporary folder.
    const auto deep = models::free_space_bytes(dir / "a/b/c");
    ASSERT_TRUE(deep.has_value());
    // Both measure the same volume; allow for other writers in between.
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 64.0 * 1024 * 1024);
    // The explicit length 8 keeps the zero byte in the string. A system call would stop there and
    // see "/tmp/a", so a path holding one must give no answer.
    EXPECT_FALSE(models::free_space_bytes(std::string("/tmp/a\0b", 8)).has_value());
}

class FetchList : public ossler_test::HostTest {
protected:
    std::atomic<bool> cancel_{false};
};

// The total is 80000 + 50000 + 10 = 130010 from the first report on, and covers files in place and
// bytes from an earlier try as well as those fetched now.
TEST_F(FetchList, ProgressCoversTheWholeListInOrder) {
    const Pin a = pin("one/a.bin", body_of(80000, 1));
    const Pin b = pin("two/b.bin", body_of(50000, 2));
    const Pin c = pin("c.bin", body_of(10, 3));
    // b is in place already; a has half its bytes.
    platform::create_dirs(dir_ / "two");
    // Already complete, so it is hashed but must cause no request.
    platform::write_file_atomic(dir_ / "two/b.bin", body_of(50000, 2));
    platform::create_dirs(dir_ / "one");
    // Half of the first file is there, so its request must start at byte 40000.
    platform::write_file_atomic(dir_ / "one/a.bin.part", body_of(80000, 1).substr(0, 40000));
    const models::PinnedFile files[] = {a.file(), b.file(), c.file()};
    Calls calls;
    auto err = models::fetch_files(files, dir_.path(), cancel_, calls.on_progress(), calls.on_phase());
    ASSERT_FALSE(err.has_value()) << err->reason;
    EXPECT_EQ(read(dir_ / "one/a.bin"), body_of(80000, 1));
    EXPECT_EQ(read(dir_ / "c.bin"), body_of(10, 3));
    EXPECT_EQ(host_->seen(url_path(b)).size(), 0u);
    EXPECT_EQ(host_->seen(url_path(a)).at(0).range, "bytes=40000-");
    std::uint64_t last = 0;
    for (const auto & [r, t] : calls.progress) {
        EXPECT_EQ(t, 130010u);
        // Received may stand still but not fall, even where one file ends and the next begins.
        EXPECT_GE(r, last);
        last = r;
    }
    // The last report must reach the full total, or a progress display would stop short of the
    // end.
    EXPECT_EQ(last, 130010u);
}

TEST_F(FetchList, EverythingInPlaceIsHashedOnceAndNothingRequested) {
    const Pin a = pin("a.bin", body_of(1000, 1));
    const Pin b = pin("b.bin", body_of(2000, 2));
    platform::write_file_atomic(dir_ / "a.bin", body_of(1000, 1));
    platform::write_file_atomic(dir_ / "b.bin", body_of(2000, 2));
    const models::PinnedFile files[] = {a.file(), b.file()};
    Calls calls;
    EXPECT_FALSE(models::fetch_files(files, dir_.path(), cancel_, calls.on_progress(), calls.on_phase()).has_value());
    EXPECT_TRUE(host_->seen().empty());
    // One on-and-off pair for each of the two files: neither is hashed a second time.
    EXPECT_EQ(calls.phases, (std::vector<bool>{true, false, true, false}));
    // An empty list is a success with nothing to do.
    EXPECT_TRUE(models::fetch_files({}, dir_.path(), cancel_, nullptr, nullptr) == std::nullopt);
}

TEST_F(FetchList, RefusalsComeBeforeAnyRequest) {
    const Pin a = pin("a.bin", body_of(1000, 1));
    {
        SCOPED_TRACE("an unsafe path later in the list");
        Pin bad = a;
        // The bad path comes second, so the empty request record at the end shows that all paths
        // are checked before the first file is fetched.
        bad.path = "../b.bin";
        const models::PinnedFile files[] = {a.file(), bad.file()};
        auto err = models::fetch_files(files, dir_.path(), cancel_, nullptr, nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, Kind::Failed);
        // The text is the refusal of safe_subpath, passed on unchanged.
        EXPECT_EQ(err->reason, "unsafe relative path: ../b.bin");
    }
    {
        SCOPED_TRACE("more than the volume holds");
        Pin huge = a;
        // Only 10 below the largest 64-bit value: adding the other file's 1000 bytes or the 64 MiB
        // reserve would wrap round to a small number and seem to fit.
        huge.bytes = std::numeric_limits<std::uint64_t>::max() - 10;
        const models::PinnedFile files[] = {a.file(), huge.file()};
        // The destination does not exist yet, so free space is measured at its nearest existing
        // ancestor.
        auto err = models::fetch_files(files, dir_ / "not/yet", cancel_, nullptr, nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, Kind::NoSpace);
        // The sum stops at the largest value instead of wrapping.
        EXPECT_EQ(err->need, std::numeric_limits<std::uint64_t>::max());
        EXPECT_GT(err->free, 0u);
        // A refusal for lack of space leaves no folder behind.
        EXPECT_FALSE(fs::exists(dir_ / "not"));
    }
    EXPECT_TRUE(host_->seen().empty());
}

class FetchModel : public ossler_test::HostTest {};

// Where fetch_file returns an error kind, fetch returns finished text: the entry's keys supply the
// wording for failed and damaged downloads.
TEST_F(FetchModel, FailuresBecomeMessagesInTheActiveLocale) {
    i18n::set_active("en");
    const std::string body = body_of(4000, 21);
    struct Case {
        const char * name;
        ossler_test::ModelHost::File file;
        // The "no space" row uses the largest value, whose 18446744073709.55 megabytes are rounded
        // up to 18446744073710 in the message.
        std::uint64_t bytes;  // 0: the body's size
        const char * message;
    } cases[] = {
        {"unreachable", {"", 500}, 0, "The speech model could not be downloaded: http status: 500"},
        {"damaged", {body_of(4000, 22)}, 0, "The downloaded speech model is damaged. Try the download again."},
        {"no space", {body}, std::numeric_limits<std::uint64_t>::max(), "Not enough free disk space. Free 18446744073710 MB and try again."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Pin p = pin("speech.gguf", body);
        // Replaces the good body that pin has just set up with this case's answer.
        host_->serve(url_path(p), c.file);
        if (c.bytes) p.bytes = c.bytes;
        // The entry's file only views the strings of p, so p must outlive the entry.
        const models::ModelEntry entry{p.file(), "native.models.speechUnreachable", "native.models.speechDamaged"};
        auto got = models::fetch(entry, dir_.path(), nullptr, nullptr);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.message);
    }
    {
        SCOPED_TRACE("not pinned");
        Pin p = pin("speech.gguf", body);
        p.sha256 = std::string(64, '0');
        const models::ModelEntry entry{p.file(), "native.models.speechUnreachable", "native.models.speechDamaged"};
        // The cases above have already made requests, so the count is compared with its value
        // before the call and not with zero.
        const std::size_t seen = host_->seen().size();
        auto got = models::fetch(entry, dir_.path(), nullptr, nullptr);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "The speech model cannot be downloaded yet: this copy of the Ossler does not know a checked version of its file.");
        EXPECT_EQ(host_->seen().size(), seen);
    }
    // Pinning again restores the good body; the same kind of entry then lands, so the failures
    // above came from the answers and the altered pins.
    const Pin p = pin("speech.gguf", body);
    const models::ModelEntry entry{p.file(), "native.models.speechUnreachable", "native.models.speechDamaged"};
    auto got = models::fetch(entry, dir_.path(), nullptr, nullptr);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read(*got), body);
}

}  // namespace

namespace {

// A volume that fills up mid-body, played by a file-size limit in a child
// process: the try fails with the system's text, the part file holds exactly
// the bytes that fit, and the next try resumes from them to the whole file.
TEST_F(Fetch, AVolumeThatFillsUpKeepsWhatWasWrittenAndTheNextTryResumes) {
    const std::string body = body_of(300000, 41);
    const Pin p = pin("m.bin", body);
    // The limit in bytes, a third of the body, so the write fails well before the end.
    constexpr rlim_t kRoom = 100000;
    // The child cannot report through the test framework's state in the parent, so it sends its
    // text back over a pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Going over the file-size limit raises SIGXFSZ, which ends a process by default. Ignoring it
    // makes the write fail with EFBIG instead, an ordinary error the engine can report.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are lowered, which an ordinary process cannot undo.
        // Confined to the child, the limit leaves the parent free to write the whole file later.
        const struct rlimit room{kRoom, kRoom};
        ::setrlimit(RLIMIT_FSIZE, &room);
        Calls calls;
        const std::atomic<bool> never{false};
        auto got = models::fetch_file(dir_.path(), p.file(), never, calls.on_progress(), calls.on_phase());
        // The child sends its reason and leaves through _exit, which skips destructors and test
        // teardown; otherwise it would clean up things the parent still uses. Its exit code is 0
        // only for an error of kind Failed.
        const std::string said = got ? std::string("landed") : got.error().reason;
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(got || got.error().kind != Kind::Failed ? 1 : 0);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    // Reads until the child's end of the pipe closes. The parent had to close its own writing end
    // first, or the end of the data would never be seen.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    // Waiting for the child also guarantees that it has finished with the part file before the
    // parent examines it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(said, platform::os_error_text(EFBIG));
    EXPECT_FALSE(fs::exists(dir_ / "m.bin"));
    // The write that crossed the limit still stored the bytes that fitted, so the part file ends
    // exactly at byte 100000.
    EXPECT_EQ(read(dir_ / "m.bin.part"), body.substr(0, kRoom));

    // Run in the parent, where no limit applies, so the remaining 200000 bytes can be written.
    ASSERT_NO_FATAL_FAILURE(resumes(p, body, "bytes=100000-"));
}

TEST_F(Fetch, FileSystemErrorsFailWithTheSystemsText) {
    const Pin p = pin("sub/m.bin", body_of(100, 31));
    // A regular file takes the name "sub", so the folder for "sub/m.bin" cannot be created.
    platform::write_file_atomic(dir_ / "sub", "a file where the folder belongs");
    Calls calls;
    auto got = run(p, calls);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Kind::Failed);
    EXPECT_EQ(got.error().reason, "File exists (os error 17)");
    // The folder is prepared before the network is used, so a local obstacle costs no request.
    EXPECT_TRUE(host_->seen().empty());
}

}  // namespace
