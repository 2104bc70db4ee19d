// Every /api/ route over HTTP: method, body, status and reply, the argument
// each command receives, and the dispatch rules for unknown paths and
// wrong methods. Vault, settings, launch and machine routes reach the real
// modules; routes of modules not built here reach recording stand-ins.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/export.h"
#include "vault/commands.h"
#include "view_fixture.h"

namespace {

using commands::Json;
using commands::Outcome;
using twin_test::Case;
using twin_test::Client;
using twin_test::env;
using twin_test::Request;
using twin_test::Response;
using twin_test::run;
using twin_test::same_json;

// The result is JSON text and not an object, because the vault route takes the sidecar as a
// string: a body with "sidecar":5 is answered with 400 below.
std::string sidecar(const std::string & id, const std::string & title) {
    Json d{{"id", id},           {"title", title},          {"createdAt", "2024-05-01T09:00:00Z"},
           {"updatedAt", "2024-05-01T09:30:00Z"}, {"phase", "done"}, {"elapsed", 125},
           {"mode", "call"},     {"lang", "en"},            {"speakers", Json::array()},
           {"sections", Json::array()}, {"segments", Json::array()}, {"activity", Json::array()},
           {"audio", Json::array()}};
    return d.dump();
}

// Builds the body of a note's PUT. The generation may be any JSON value, so callers can also pass
// -1 or 1.5 to test how the route treats a bad one.
std::string save_body(const std::string & id, const Json & generation) {
    Json b{{"id", id}, {"md", "# Weekly\n"}, {"sidecar", sidecar(id, "Weekly")}};
    // A discarded value stands for "send no generation". A null would instead put a member named
    // "generation" into the body.
    if (!generation.is_discarded()) b["generation"] = generation;
    return b.dump();
}

// Routes differ in how they refuse a wrong method: DELETE on /api/vault gets this answer with 405,
// while PUT on /api/vault/delete gets the next one with 404. The rows pin down which route does
// which.
const std::string kNotAllowed = R"({"error":"This HTTP method is not allowed."})";
const std::string kNotFound = R"({"error":"The requested resource was not found."})";
// The start of the page. A GET on a path that no API route takes is answered with the page and
// status 200, so a mistyped path does not show up as a 404.
const std::string kPage = "<!doctype html>";

// The rows build on each other. Generation 3 is stored first, so generation 2 is then older and
// reports "stored":false with status 200, while -1 and 1.5 count as no generation and are stored.
// The later reads need s1 to exist, and "total":1 needs it to be the one note in the vault at that
// point.
TEST(Routes, VaultNotesAndFolder) {
    auto c = env().admitted();
    const std::string vault = env().vault.string();
    // A row holds method, target, body, status, the whole expected reply and a piece of the reply.
    // Where the whole reply is left empty, the piece is what is looked for, which suits replies
    // with times or parser messages in them.
    run(*c, {
                {"PUT", "/api/vault", save_body("s1", 3), 200, R"({"ok":true,"stored":true})", ""},
                {"PUT", "/api/vault", save_body("s1", 2), 200, R"({"ok":true,"stored":false})", ""},
                // A generation that is not a non-negative integer counts as none.
                {"PUT", "/api/vault", save_body("s1", -1), 200, R"({"ok":true,"stored":true})", ""},
                {"PUT", "/api/vault", save_body("s1", 1.5), 200, R"({"ok":true,"stored":true})", ""},
                {"PUT", "/api/vault", R"({"id":"s1","dir":"/elsewhere","md":"x"})", 400,
                 R"({"error":"The request requires id, md, and sidecar fields."})", ""},
                {"PUT", "/api/vault", R"({"id":"s1","md":"x","sidecar":5})", 400,
                 R"({"error":"The request requires id, md, and sidecar fields."})", ""},
                {"PUT", "/api/vault", "not json", 400, "", "The request contains invalid JSON: "},
                {"PUT", "/api/vault", "", 400, "", "The request contains invalid JSON: "},
                {"GET", "/api/vault?id=s1", "", 200, "", "\"md\":\"# Weekly\\n\""},
                {"GET", "/api/vault?id=missing", "", 404, R"({"error":"The requested session was not found."})", ""},
                {"GET", "/api/vault?id=..%2Fx", "", 400, "", "error"},
                {"GET", "/api/vault?path=1&id=s1", "", 200, Json{{"path", vault}}.dump(), ""},
                {"GET", "/api/vault?path", "", 200, Json{{"path", vault}}.dump(), ""},
                {"GET", "/api/vault", "", 200, "", "\"total\":1"},
                {"GET", "/api/vault?limit=abc&q=Weekly", "", 200, "", "\"id\":\"s1\""},
                {"GET", "/api/vault?q=nothing-like-it", "", 200, R"({"items":[],"next":null,"total":0})", ""},
                // The launch fixes the vault folder here: a folder change is refused.
                {"PUT", "/api/vault", R"({"dir":"/elsewhere"})", 400, "", "TAVELLE_OSSLER_VAULT_DIR"},
                {"DELETE", "/api/vault", "", 405, kNotAllowed, ""},
                {"POST", "/api/vault", "{}", 405, kNotAllowed, ""},
            });
}

// This follows one note through its life: saved, given a refine record, deleted, taken back and
// read again. The order matters, since the second undelete must find nothing left to restore and
// answer 409. The refine data travels as JSON text inside a string, and an array there is refused
// while an object is stored.
TEST(Routes, RefineRecordsAndDeletion) {
    auto c = env().admitted();
    // The discarded value makes save_body leave the generation out, so the note is stored without
    // an order to compare against.
    run(*c, {
                {"PUT", "/api/vault", save_body("d1", Json::value_t::discarded), 200, R"({"ok":true,"stored":true})", ""},
                {"GET", "/api/vault/refine", "", 400, R"({"error":"The session id is invalid."})", ""},
                {"GET", "/api/vault/refine?id=d1", "", 200, R"({"data":null})", ""},
                {"PUT", "/api/vault/refine", R"({"id":"d1"})", 400, R"({"error":"The request requires id and data fields."})", ""},
                {"PUT", "/api/vault/refine", R"({"id":"d1","data":"[]"})", 400, "", "error"},
                {"PUT", "/api/vault/refine", R"({"id":"d1","data":"{\"voices\":2}"})", 200, R"({"ok":true})", ""},
                {"GET", "/api/vault/refine?id=d1", "", 200, "", "\\\"voices\\\":2"},
                {"POST", "/api/vault/refine", "{}", 405, kNotAllowed, ""},
                {"POST", "/api/vault/delete", R"({"id":"d1","what":"everything"})", 400,
                 R"({"error":"The request requires id and what fields."})", ""},
                {"POST", "/api/vault/delete", R"({"what":"session"})", 400, R"({"error":"The request requires id and what fields."})", ""},
                {"GET", "/api/vault/delete", "", 200, "", kPage},
                {"PUT", "/api/vault/delete", "{}", 404, kNotFound, ""},
                {"POST", "/api/vault/delete", R"({"id":"d1","what":"session"})", 200, "", "\"ok\":true,\"trashed\":"},
                {"GET", "/api/vault?id=d1", "", 404, R"({"error":"The requested session was not found."})", ""},
                // Taken back from the Trash, once.
                {"POST", "/api/vault/undelete", R"({"what":"session"})", 400, R"({"error":"The request requires an id field."})", ""},
                {"POST", "/api/vault/undelete", R"({"id":"d1"})", 200, "", "\"ok\":true,\"restored\":"},
                {"GET", "/api/vault?id=d1", "", 200, "", "\"sidecar\""},
                {"POST", "/api/vault/undelete", R"({"id":"d1"})", 409,
                 R"({"error":"The deletion can no longer be undone here. The files are in the Trash."})", ""},
            });
}

TEST(Routes, RecordingsUploadAndByteRanges) {
    auto c = env().admitted();
    // A 16-bit mono WAV of 1000 bytes: its 44-byte head and 956 bytes of samples.
    std::string wav = "RIFF";
    // Appends a number as four bytes, lowest first, as RIFF files need it: 992 is 0x3E0 and
    // becomes E0 03 00 00.
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The RIFF size leaves out its own 8-byte head: 1000 - 8 = 992.
    put32(992);
    wav += "WAVEfmt ";
    put32(16);
    // Format 1 (PCM) and one channel, two bytes each. The explicit length is needed, because a
    // plain literal would end at its first zero byte.
    wav += std::string("\x01\x00\x01\x00", 4);
    put32(16000);
    // Bytes per second: 16000 frames of one 2-byte sample make 32000. The next line gives 2 bytes
    // per frame and 16 bits per sample.
    put32(32000);
    wav += std::string("\x02\x00\x10\x00", 4);
    wav += "data";
    put32(956);
    // The samples vary, so a range that is cut at the wrong offset shows up as different bytes.
    // With silence, the comparison of the parts below would pass for any offset within the
    // samples. The loop ends by file size: 44 bytes of head plus 956 of samples.
    for (std::size_t i = 0; wav.size() < 1000; ++i) wav.push_back(static_cast<char>(i * 7));
    const auto put = [&](const std::string & target, const std::string & body) {
        return c->send({"PUT", target, body, true, {"Content-Type: audio/wav"}});
    };
    Response r = put("/api/vault/audio?id=r1&section=a", "");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(same_json(r.body, R"({"error":"The request body is empty."})"));
    // "%2B5" decodes to "+5", which counts as generation 5. That is why the upload with generation
    // 4 further down is the older one.
    r = put("/api/vault/audio?id=r1&section=a&generation=%2B5", wav);
    EXPECT_EQ(r.status, 200);
    // The converter fails here: kept as WAV, and the answer says why.
    EXPECT_TRUE(same_json(r.body, R"({"ok":true,"format":"wav","reason":"The recording stays a WAV file, because its converted copy could not be proven whole: the converter ended with exit code 1."})")) << r.body;
    // A stale upload is no error for the sender: the status stays 200 and the null format tells
    // that nothing was stored.
    r = put("/api/vault/audio?id=r1&section=a&generation=4", wav);
    EXPECT_TRUE(same_json(r.body, R"({"ok":true,"format":null})"));  // an older generation is not stored
    r = put("/api/vault/audio?id=..&section=a", wav);
    EXPECT_EQ(r.status, 400);
    // Bytes that are no WAV are not stored (here: zeros), and the stored
    // recording stays.
    r = put("/api/vault/audio?id=r1&section=a&generation=9", std::string(1 << 20, '\0'));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(same_json(r.body, R"({"error":"The recording is not a 16-bit WAV file, so the Ossler did not store it."})"));
    // Byte for byte the first upload, which proves that neither the stale nor the refused one
    // replaced it.
    EXPECT_EQ(c->get("/api/vault/audio?id=r1&section=a").body, wav);

    // `from` and `count` cut the expected bytes out of the uploaded file: "bytes=990-" is 10 bytes
    // from 990, and its inclusive end is 999. A request for several ranges gets the whole file
    // with status 200 and no Content-Range.
    const struct {
        const char * range;
        long status;
        std::size_t from, count;
        const char * content_range;
    } cases[] = {
        {nullptr, 200, 0, 1000, ""},
        {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
        {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"bytes=0-1,5-6", 200, 0, 1000, ""},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
    };
    for (const auto & k : cases) {
        Request rq{"GET", "/api/vault/audio?id=r1&section=a", "", false, {}};
        if (k.range) rq.headers.push_back(std::string("Range: ") + k.range);
        r = c->send(rq);
        const std::string what = k.range ? k.range : "(no range)";
        EXPECT_EQ(r.status, k.status) << what;
        EXPECT_EQ(r.header("content-range"), k.content_range) << what;
        // A 416 carries a JSON error in place of audio, so the checks of the bytes and the audio
        // headers are skipped. Its Content-Range was already checked above and names the full
        // size, by which a player can correct its request.
        if (k.status == 416) {
            EXPECT_TRUE(same_json(r.body, R"({"error":"The requested byte range is not available."})")) << what;
            continue;
        }
        EXPECT_EQ(r.body, wav.substr(k.from, k.count)) << what;
        EXPECT_EQ(r.header("content-type"), "audio/wav") << what;
        EXPECT_EQ(r.header("cache-control"), "no-store") << what;
        EXPECT_EQ(r.header("accept-ranges"), "bytes") << what;
        // The length is that of the part sent and not of the file: 10 for "bytes=990-".
        EXPECT_EQ(r.header("content-length"), std::to_string(k.count)) << what;
    }
    run(*c, {
                {"GET", "/api/vault/audio?id=r1&section=zz", "", 404, R"({"error":"The recording was not found."})", ""},
                {"GET", "/api/vault/audio?section=a", "", 400, R"({"error":"The session or section id is invalid."})", ""},
                {"DELETE", "/api/vault/audio?id=r1", "", 400, R"({"error":"The session or section id is invalid."})", ""},
                {"DELETE", "/api/vault/audio?id=r1&section=a", "", 405, kNotAllowed, ""},
            });
}

// Audio grows by appends that state where they continue. The offset counts sample frames, not
// bytes, and the answer gives the frames now stored, so a sender whose offset is wrong learns
// where to go on.
TEST(Routes, GrowingRecordingAndVaultRevision) {
    auto c = env().admitted();
    const auto post = [&](const std::string & target, const std::string & body) {
        return c->send({"POST", target, body, true, {"Content-Type: application/octet-stream"}});
    };
    // at() throws when the member is missing, so a changed reply fails the test instead of being
    // read as revision 0.
    const auto revision = [&] { return Json::parse(c->get("/api/vault/revision").body).at("revision").get<std::uint64_t>(); };
    const std::uint64_t before = revision();
    // Four bytes of 16-bit mono are two frames, hence the answer 2 and the offset 2 in the next
    // append, whose two bytes make it 3.
    Response r = post("/api/vault/audio/append?id=g1&section=a&channels=1&offset=0&generation=5", "aabb");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(same_json(r.body, R"({"frames":2,"format":"wav"})")) << r.body;
    r = post("/api/vault/audio/append?id=g1&section=a&channels=1&offset=2&generation=6", "cc");
    EXPECT_TRUE(same_json(r.body, R"({"frames":3,"format":"wav"})")) << r.body;
    // A strict increase is what the page needs to notice a change. The exact step is left open,
    // since two appends lie between the two reads.
    EXPECT_GT(revision(), before);
    // Read back as the section's recording, samples after the 44-byte head.
    EXPECT_EQ(c->get("/api/vault/audio?id=g1&section=a").body.substr(44), "aabbcc");
    // The refused rows carry generation 9 and the finishing row after them carries 8. That row
    // succeeds only if a refused request leaves the stored generation alone; otherwise it would be
    // stale and answer null. The row with "abc" fails because a stereo frame takes 4 bytes and 3
    // are sent.
    run(*c, {
                // Not where the file stands: nothing written, the answer says where it stands.
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=9&generation=7", "dd", 200, R"({"frames":3,"format":"wav"})", ""},
                // An older generation than the last write: refused as stale.
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=3&generation=4", "dd", 200, "null", ""},
                // An offset or a channel count that is no number is refused: read as 0 or 1, it would
                // start the recording afresh over the samples already stored, or store them as another shape.
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=abc&generation=9", "dd", 400,
                 R"({"error":"The offset must be a whole number of sample frames."})", ""},
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=-3&generation=9", "dd", 400,
                 R"({"error":"The offset must be a whole number of sample frames."})", ""},
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=&generation=9", "dd", 400,
                 R"({"error":"The offset must be a whole number of sample frames."})", ""},
                {"POST", "/api/vault/audio/append?id=g1&section=a&offset=99999999999999999999&generation=9", "dd", 400,
                 R"({"error":"The offset must be a whole number of sample frames."})", ""},
                {"POST", "/api/vault/audio/append?id=g1&section=a&channels=two&offset=0&generation=9", "dddd", 400,
                 R"({"error":"The channel count must be 1 or 2."})", ""},
                // Finished: the converter fails here, so it stays a WAV, and the answer says why.
                {"POST", "/api/vault/audio/append?id=g1&section=a&finish=1&generation=8", "", 200,
                 R"({"frames":3,"format":"wav","reason":"The recording stays a WAV file, because its converted copy could not be proven whole: the converter ended with exit code 1."})", ""},
                {"POST", "/api/vault/audio/append?id=g1&section=a&channels=2&offset=0", "abc", 400,
                 R"({"error":"The samples do not fill whole frames."})", ""},
                {"POST", "/api/vault/audio/append?section=a", "aa", 400, R"({"error":"The session or section id is invalid."})", ""},
                {"PUT", "/api/vault/audio/append?id=g1&section=a", "aa", 405, kNotAllowed, ""},
                {"POST", "/api/vault/revision", "", 405, kNotAllowed, ""},
            });
    // The refused appends left the stored samples as they were.
    EXPECT_EQ(c->get("/api/vault/audio?id=g1&section=a").body.substr(44), "aabbcc");
}

// A 16 kHz mono 16-bit WAV of `data` bytes of silence.
std::string wav_body(uint32_t data) {
    // Both helpers write the lowest byte first, as WAV requires, whatever the byte order of the
    // machine. The casts to char keep the low 8 bits of each shifted value.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The file is 44 bytes longer than its samples, and the RIFF size counts all but the first 8
    // of them: wav_body(8000) declares 8036 and is 8044 bytes long. A length of 0 gives a bare
    // head, which is still a well-formed WAV.
    return "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) + u16(16) +
           "data" + u32(data) + std::string(data, '\0');
}

// A shell whose save dialog waits until the test answers for the person.
struct WaitingDialogApp : commands::App {
    // Guards both flags, which are shared by the thread that serves the export and the thread of
    // the test.
    std::mutex mu;
    // Serves both directions: the dialog announces that it is up, and the test announces the
    // answer. The waits check their own flag, so a wake-up meant for the other side does no harm.
    std::condition_variable changed;
    // Neither flag is reset. Once answered, a further dialog of the same object would return at
    // once.
    bool showing = false, answered = false;
    bool emit(std::string_view, const commands::Json &) override { return true; }
    // Blocks the thread that runs the export command until answer() is called. The wait releases
    // the mutex, without which answer() and shows_within() could not get in. The result is a
    // success that holds an empty optional: cancelling is no failure.
    platform::Result<std::optional<commands::SaveLocation>> save_dialog(const commands::SaveDialog &) override {
        std::unique_lock lock(mu);
        showing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answered; });
        return std::optional<commands::SaveLocation>();  // the person cancels
    }
    void answer() {
        std::lock_guard lock(mu);
        answered = true;
        changed.notify_all();
    }
    // Returns true at once if the dialog is already up, so it does not matter whether the test or
    // the export gets there first. False means that the limit passed without a dialog.
    bool shows_within(std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, limit, [&] { return showing; });
    }
};

// An export request that waits for a person must hold up neither the other requests nor the room
// for their bodies. The test keeps one export open, sends a large upload and three polls past it,
// and then lets the export end. This needs a view of its own with small limits and an app whose
// dialog can be held open.
TEST(Routes, WhileAnExportDialogWaitsUploadsAndPollsAreServed) {
    auto & e = env();  // the vault of these tests
    // The view keeps a pointer to these routes, so they are declared before it and are destroyed
    // after it.
    commands::Routes routes;
    shell::install_commands(routes);
    vault::install_commands(routes);
    auto app = std::make_shared<WaitingDialogApp>();
    twin::View::Options o;
    o.services.routes = &routes;
    o.services.app = app;
    // Deliberately small, at 1 MiB: the export's content of 256 KiB takes a quarter of it, and the
    // upload below, at 3 MiB plus its head, is about three times the limit.
    o.limits.bodies_in_flight = 1u << 20;
    o.limits.body = std::chrono::seconds(2);
    auto v = twin::View::open(std::move(o));
    ASSERT_TRUE(v) << v.error();
    auto link = (*v)->twin()->boot_url();
    ASSERT_TRUE(link);
    const std::string cookie = "tavelle_twin=" + (*v)->twin()->cookie_secret();
    // The export blocks its client until the dialog ends, so the upload and the polls need another
    // one. The cookie is made from the secret directly, which admits the client without a visit to
    // the boot link.
    const auto client = [&] {
        auto c = std::make_unique<Client>((*v)->port());
        c->cookie = cookie;
        return c;
    };
    // An export of a long transcript opens the dialog, and the person takes
    // their time.
    auto exporter = client();
    const std::string content(256 * 1024, 'x');
    // The explicit policy matters: the default one may put the call off until get(), and then no
    // dialog would ever come up to wait for.
    auto exported = std::async(std::launch::async, [&] {
        return exporter->send(Request{"POST", "/api/export-markdown", Json{{"filename", "n.md"}, {"content", content}}.dump(), false, {}});
    });
    // From here on the export is known to be inside its dialog. Without this wait, the upload
    // could finish before the export even arrived, and the test would prove nothing.
    ASSERT_TRUE(app->shows_within(std::chrono::seconds(10)));
    // Meanwhile a recording larger than all the body room there is goes in
    // (alone beside the waiting export), and the page's polls are answered.
    auto c = client();
    const Response upload = c->send({"PUT", "/api/vault/audio?id=d1&section=a", wav_body(3u << 20), true, {"Content-Type: audio/wav"}});
    EXPECT_EQ(upload.status, 200) << upload.body;
    EXPECT_TRUE(same_json(upload.body, R"({"ok":true,"format":"wav","reason":"The recording stays a WAV file, because its converted copy could not be proven whole: the converter ended with exit code 1."})"))
        << upload.body;
    for (const char * poll : {"/api/session/close-asked", "/api/vault/revision", "/api/menubar"}) {
        const Response r = c->get(poll);
        EXPECT_EQ(r.status, 200) << poll << ": " << r.body;
    }
    // A wait of zero asks for the state without blocking. A timeout shows that the upload and the
    // polls were answered while the export was open, and not after it.
    EXPECT_EQ(exported.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still waiting for the person
    // The answer must come before get(), which would otherwise wait for a dialog that nobody
    // closes.
    app->answer();
    const Response done = exported.get();
    EXPECT_EQ(done.status, 200);
    // The cancelled dialog is reported as a success with a null path, so the page can tell it from
    // a failed export.
    EXPECT_TRUE(same_json(done.body, R"({"ok":true,"path":null})"));
    (*v)->stop();
    (void)e;
}

// The test goes from no model, through audio that does not reach the engine, to real windows, and
// then to the rules on which model file a request may name. The recorded arguments of
// "transcribe_chunk" show whether the engine was reached, so the checks for null have to come
// before the first window that is decoded.
TEST(Routes, EngineStateTranscriptionAndModels) {
    auto & e = env();
    auto c = e.admitted();
    run(*c, {{"GET", "/api/transcribe", "", 200,
              R"({"ready":false,"engine":null,"flavor":null,"model":null,"hint":"The Ossler has no speech model. Settings, Transcripts shows the models it can use."})",
              ""}});
    // The ending in capitals is part of the test: the file is accepted as a model all the same.
    const auto model = e.root / "Tiny.GGUF";
    const auto onnx = e.root / "tiny.onnx";
    // The smallest whole GGUF file: version 3, no tensors, no keys.
    std::ofstream(model, std::ios::binary) << std::string("GGUF\x03\0\0\0", 8) << std::string(16, '\0');
    std::ofstream(onnx) << "onnx";
    ::setenv("TRANSCRIBE_MODEL", model.c_str(), 1);
    // The variable is set around this one request. The server runs in the same process and reports
    // the model now, although it reported none before, so it looks the variable up per request and
    // not once at the start.
    Response r = c->get("/api/transcribe");
    ::unsetenv("TRANSCRIBE_MODEL");
    const Json state = Json::parse(r.body);
    EXPECT_EQ(state["ready"], true);
    EXPECT_EQ(state["engine"], "harlune (in-process)");
    EXPECT_EQ(state["model"], model.string());
    EXPECT_TRUE(state["hint"].is_null());

    // A WAV of fewer than 8000 bytes, an empty one too: the empty
    // transcript, without the engine.
    for (const std::string & short_wav : {wav_body(7999 - 44), wav_body(2), wav_body(0)}) {
        r = c->send({"POST", "/api/transcribe", short_wav, true, {}});
        EXPECT_EQ(r.status, 200) << short_wav.size();
        EXPECT_TRUE(same_json(r.body, R"({"text":"","words":[]})")) << short_wav.size();
    }
    // Nothing recorded means that the empty transcripts above were given without the engine.
    EXPECT_TRUE(e.fakes.args("transcribe_chunk").is_null());
    // Bytes that are no WAV the engine takes are the sender's mistake, of
    // any length.
    std::string stereo = wav_body(4000);
    // Byte 22 is the low byte of the channel count in a 44-byte head, so this turns the file into
    // stereo and leaves all else as it was.
    stereo[22] = 2;
    const std::string not_wav = "The audio is not 16 kHz mono 16-bit WAV: The audio data is not a WAV file.";
    // Short bodies are in the list on purpose: a body that is no WAV must get its error and not
    // the empty transcript for short audio. The last row keeps 120 of 144 bytes, so 120 - 44 = 76
    // of the 100 declared bytes are there.
    const struct {
        std::string body, error;
    } refused[] = {
        {"ID3\x04" + std::string(8000, 'm'), not_wav},
        {std::string(8000, 'w'), not_wav},
        {std::string(7999, 'w'), not_wav},
        {"ID3\x04" + std::string(100, 'm'), not_wav},
        {"", not_wav},
        {stereo, "The audio is not 16 kHz mono 16-bit WAV: unsupported wav (2ch/16bit)"},
        {wav_body(100).substr(0, 120), "The audio is not 16 kHz mono 16-bit WAV: The WAV file is cut short: its data chunk declares 100 bytes, 76 are present."},
    };
    for (const auto & bad : refused) {
        r = c->send({"POST", "/api/transcribe", bad.body, true, {}});
        EXPECT_EQ(r.status, 400) << bad.body.size();
        EXPECT_TRUE(same_json(r.body, Json{{"error", bad.error}}.dump())) << r.body;
    }
    EXPECT_TRUE(e.fakes.args("transcribe_chunk").is_null());
    // At 8044 bytes this lies above the limit for short audio, so it does go to the engine.
    const std::string wav = wav_body(8000);
    r = c->send({"POST", "/api/transcribe?lang=de", wav, false, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(same_json(r.body, R"({"text":"hello","words":[{"w":"hello","t0":0,"t1":420}]})"));
    // The engine receives more than the 8044 bytes sent: 10728 is the length of their padded
    // Base64 text, 2682 groups of 4 characters. The member for the model is absent, since the
    // request named none.
    EXPECT_TRUE(same_json(e.fakes.args("transcribe_chunk").dump(), R"({"lang":"de","bytes":10728})"));
    // A model file the program does not list (one another user left in a
    // shared folder, named by a setting planted in the page's storage) is
    // refused, and the engine never opens it.
    const std::string lang_only = e.fakes.args("transcribe_chunk").dump();
    r = c->send({"POST", "/api/transcribe?model=" + model.string(), wav, false, {}});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(same_json(r.body, Json{{"error", "The Ossler transcribes only with the speech models that Settings, Transcripts lists. " +
                                                     model.string() + " is not one of them."}}.dump()))
        << r.body;
    EXPECT_EQ(e.fakes.args("transcribe_chunk").dump(), lang_only);
    // The chosen model and the launch model are the program's own.
    ASSERT_EQ(c->send({"PUT", "/api/transcribe/models", Json{{"model", model.string()}}.dump(), false, {}}).status, 200);
    r = c->send({"POST", "/api/transcribe?model=" + model.string(), wav, false, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(e.fakes.args("transcribe_chunk")["model"], model.string());
    // Without a lang parameter the language is passed on as "auto".
    EXPECT_EQ(e.fakes.args("transcribe_chunk")["lang"], "auto");
    // An empty body clears the choice. The next request can then succeed only by way of the launch
    // variable, which tests that second way on its own.
    ASSERT_EQ(c->send({"PUT", "/api/transcribe/models", "{}", false, {}}).status, 200);
    ::setenv("TRANSCRIBE_MODEL", model.c_str(), 1);
    r = c->send({"POST", "/api/transcribe?model=" + model.string(), wav, false, {}});
    ::unsetenv("TRANSCRIBE_MODEL");
    EXPECT_EQ(r.status, 200);
    // Three ways not to be a model file: a file of another kind, a path with nothing there, and a
    // folder whose name is just the ending ".bin". The answer is the same for all three and names
    // the path.
    for (const std::string & bad : {onnx.string(), (e.root / "gone.gguf").string(), e.root.string() + "/.bin"}) {
        if (bad.ends_with("/.bin")) std::filesystem::create_directories(bad);  // a folder is no model file
        r = c->send({"POST", "/api/transcribe?model=" + bad, wav, false, {}});
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(same_json(r.body, Json{{"error", "The model was not found: " + bad}}.dump())) << bad;
    }
    // In the page's language.
    const std::string admitted = c->cookie;
    // The locale cookie is added for one request and the plain admission is put back right after
    // it, so the later replies are in English again.
    c->cookie += "; tavelle-locale=de";
    r = c->send({"POST", "/api/transcribe?model=" + onnx.string(), wav, false, {}});
    c->cookie = admitted;
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(same_json(r.body, Json{{"error", "Das Modell wurde nicht gefunden: " + onnx.string()}}.dump())) << r.body;
    e.fakes.force("transcribe_chunk", Outcome::failure("The model could not be loaded."));
    r = c->send({"POST", "/api/transcribe", wav, false, {}});
    // A failure inside the engine is the server's, hence 500, while the mistakes of the sender
    // above got 400.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(same_json(r.body, R"({"error":"The model could not be loaded."})"));

    // The rows depend on their order: a valid model is chosen, the refused file follows, and the
    // read after it must still show the first choice. The empty body near the end clears the
    // choice, so that it does not stay behind in the shared environment.
    run(*c, {
                {"PUT", "/api/transcribe", "{}", 405, kNotAllowed, ""},
                {"GET", "/api/transcribe/models", "", 200, "", "\"selected\":null"},
                {"PUT", "/api/transcribe/models", R"({"model":"/nowhere/x.gguf"})", 400,
                 R"({"error":"The model file was not found."})", ""},
                {"PUT", "/api/transcribe/models", Json{{"model", model.string()}}.dump(), 200, R"({"ok":true})", ""},
                // A file that is no model is refused and the choice stays.
                {"PUT", "/api/transcribe/models", Json{{"model", onnx.string()}}.dump(), 400,
                 R"({"error":"The Ossler cannot use this file as a speech model: the file is not a speech model (neither a GGUF file nor a ggml .bin file)."})",
                 ""},
                {"GET", "/api/transcribe/models", "", 200, "", "\"selected\":\"" + model.string() + "\""},
                {"PUT", "/api/transcribe/models", R"({})", 200, R"({"ok":true})", ""},
                {"POST", "/api/transcribe/models", "{}", 405, kNotAllowed, ""},
            });
}

TEST(Routes, TheEngineStateAnswersWhileWindowsWaitForTheirDecodes) {
    // Windows the page sent wait for their decodes (one decodes at a time, on
    // a slow machine for seconds each); the engine state the page asks for
    // meanwhile, with a bound on its wait, comes at once and whole.
    using namespace std::chrono_literals;
    auto & e = env();
    const auto model = e.root / "busy.gguf";
    std::ofstream(model, std::ios::binary) << std::string("GGUF\x03\0\0\0", 8) << std::string(16, '\0');
    ::setenv("TRANSCRIBE_MODEL", model.c_str(), 1);
    auto c = e.admitted();
    // Taken while nothing is being decoded, as the reference for the answer under load.
    const Response idle = c->get("/api/transcribe");
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(Json::parse(idle.body)["ready"], true) << idle.body;

    constexpr int kWindows = 8;
    std::vector<std::unique_ptr<Client>> senders;
    // One client per window, because a client is busy until its reply arrives and all eight have
    // to wait at the same time.
    for (int i = 0; i < kWindows; ++i) senders.push_back(e.admitted());
    // Clears the flag under the mutex that the fake waits with, so that no waiting decode misses
    // the change, and wakes all of them at once.
    const auto release = [&e] {
        std::lock_guard lock(e.fakes.mu);
        e.fakes.hold_decodes = false;
        e.fakes.decodes.notify_all();
    };
    {
        // The hold is set before any sender starts; otherwise the first windows could be through
        // before the last ones arrive.
        std::lock_guard lock(e.fakes.mu);
        e.fakes.hold_decodes = true;
    }
    const std::string wav = wav_body(8000);
    std::vector<std::future<Response>> windows;
    // The thread gets the client's plain pointer by value, since the loop variable is gone when
    // the thread runs. `senders` and `wav` are declared before the futures and so outlive them.
    for (auto & s : senders)
        windows.push_back(std::async(std::launch::async, [sender = s.get(), &wav] {
            return sender->send({"POST", "/api/transcribe?lang=en", wav, false, {}});
        }));
    bool all_waiting = false;
    {
        std::unique_lock lock(e.fakes.mu);
        // The result is the predicate's value at the end, so false means that fewer than eight
        // windows had reached the engine after 30 seconds.
        all_waiting = e.fakes.decodes.wait_for(lock, 30s, [&e] { return e.fakes.decoding == kWindows; });
    }
    // This check must not leave the test: the windows are still held, and the futures would wait
    // in their destructors for decodes that nobody releases.
    EXPECT_TRUE(all_waiting);

    // Asked from a thread of its own, so that the wait can be bounded. A direct call would hang
    // along with the decodes if the state had to wait for them.
    auto asked = std::async(std::launch::async, [&c] { return c->get("/api/transcribe"); });
    const bool answered = asked.wait_for(30s) == std::future_status::ready;
    // Released before the result is checked or fetched. If the answer did wait for the decodes,
    // get() can then still return and the test ends with a message instead of hanging.
    release();
    EXPECT_TRUE(answered) << "the engine state waited for the decodes";
    const Response busy = asked.get();
    EXPECT_EQ(busy.status, 200);
    // The busy answer must equal the idle one, so a shortened or provisional state would fail here
    // too.
    EXPECT_TRUE(same_json(busy.body, idle.body)) << busy.body;
    for (auto & w : windows) {
        const Response r = w.get();
        EXPECT_EQ(r.status, 200) << r.body << r.error;
    }
    ::unsetenv("TRANSCRIBE_MODEL");
}

TEST(Routes, DownloadsPluginsAndRefinement) {
    auto & e = env();
    auto c = e.admitted();
    // Plugin and task names are taken from the path and decoded, so "words%20v2" reaches the
    // command as "words v2". For plugins, an unknown action gets 404, while a known action with
    // the wrong method or an empty name gets 405.
    run(*c, {
                {"GET", "/api/transcribe/model-download", "", 200, R"({"installed":false,"downloading":false})", ""},
                {"POST", "/api/transcribe/model-download", "", 200, R"({"installed":false,"downloading":true})", ""},
                {"PUT", "/api/transcribe/model-download", "{}", 404, kNotFound, ""},
                {"POST", "/api/transcribe/model-remove", "", 200, R"({"installed":false})", ""},
                {"GET", "/api/plugins", "", 200, R"({"plugins":[]})", ""},
                {"POST", "/api/plugins", "", 404, R"({"error":"Unknown plugin endpoint."})", ""},
                {"POST", "/api/plugins/words%20v2/install", "", 200, R"({"plugin_install":"words v2"})", ""},
                {"POST", "/api/plugins/x/cancel", "", 200, R"({"plugin_cancel":"x"})", ""},
                {"POST", "/api/plugins/x/remove", "", 200, R"({"plugin_remove":"x"})", ""},
                {"GET", "/api/plugins/x/install", "", 405, R"({"error":"Method not allowed."})", ""},
                {"POST", "/api/plugins//install", "", 405, R"({"error":"Method not allowed."})", ""},
                {"POST", "/api/plugins/x/upgrade", "", 404, R"({"error":"Unknown plugin endpoint."})", ""},
                {"POST", "/api/plugins/x", "", 404, R"({"error":"Unknown plugin endpoint."})", ""},
                {"POST", "/api/refine", R"({"id":"s1","sectionId":"a"})", 200, R"({"jobId":"refine-1"})", ""},
                {"POST", "/api/refine", R"({"sectionId":"a"})", 400,
                 R"({"error":"The Ossler could not start this task. Try again."})", ""},
                {"POST", "/api/refine", "{", 400, "", "The request contains invalid JSON: "},
                {"GET", "/api/refine", "", 405, R"({"error":"Method not allowed."})", ""},
                {"GET", "/api/refine/refine-1", "", 200, R"({"jobId":"refine-1","state":"running"})", ""},
                {"GET", "/api/refine/refine%202", "", 200, R"({"jobId":"refine 2","state":"running"})", ""},
                {"GET", "/api/refine/nope", "", 404, R"({"error":"The task was not found."})", ""},
                {"POST", "/api/refine/refine-1", "", 405, R"({"error":"Method not allowed."})", ""},
                {"POST", "/api/refine/refine-1/cancel", "", 200, R"({"jobId":"refine-1","state":"running"})", ""},
                {"GET", "/api/refine/refine-1/cancel", "", 405, R"({"error":"Method not allowed."})", ""},
                {"POST", "/api/refine/", "", 404, R"({"error":"Unknown refinement endpoint."})", ""},
                {"GET", "/api/refine/a/b", "", 404, R"({"error":"Unknown refinement endpoint."})", ""},
            });
    // The command receives the page's body unchanged, wrapped in a member "req". The comparison
    // relies on the last recorded call, which here is the refused-free start, since reads and
    // cancels go to other commands.
    EXPECT_TRUE(same_json(e.fakes.args("refine_start").dump(), R"({"req":{"id":"s1","sectionId":"a"}})"));
    e.fakes.force("speech_model_remove", Outcome::failure("The model is in use."));
    e.fakes.force("plugin_remove", Outcome::failure("The plugin is in use."));
    // The same kind of refusal gets a different status per route: 409 where a model is in use, 400
    // for a plugin.
    run(*c, {
                {"POST", "/api/transcribe/model-remove", "", 409, R"({"error":"The model is in use."})", ""},
                {"POST", "/api/plugins/x/remove", "", 400, R"({"error":"The plugin is in use."})", ""},
            });
}

TEST(Routes, Summaries) {
    auto & e = env();
    auto c = e.admitted();
    // The title and the list of lines are required, and a wrong shape is refused as invalid JSON
    // before a summary is made. The prompt, the plan and the job may be null or absent. A GET is
    // not refused with 405 here but gets the page.
    run(*c, {
                {"GET", "/api/summary-choices", "", 200, R"({"chosen":null,"choices":[]})", ""},
                {"POST", "/api/summarize", R"({"title":"Q3","prompt":null,"lines":[],"plan":null,"job":"j1"})", 200,
                 R"({"summary":"About Q3","actions":[]})", ""},
                {"POST", "/api/summarize", R"({"lines":[]})", 400, "", "The request contains invalid JSON: "},
                {"POST", "/api/summarize", R"({"title":"Q3","lines":{}})", 400, "", "The request contains invalid JSON: invalid type: map"},
                {"GET", "/api/summarize", "", 200, "", kPage},
                {"POST", "/api/summarize/cancel", R"({"job":"j1"})", 200, R"({"ok":true})", ""},
                {"POST", "/api/summarize/cancel", R"({})", 400, "", "The request contains invalid JSON: "},
            });
    // The failure is a whole object and not just a text. It is handed to the page as it stands,
    // and its code picks the status: "planChanged" and "cancelled" give 409, "failed" gives 500. A
    // new code needs a decision on its status as well.
    e.fakes.force("summarize", Outcome::failure_value(Json{{"code", "planChanged"}, {"error", "The plan changed."}}));
    e.fakes.force("summarize_cancel", Outcome::success());
    run(*c, {{"POST", "/api/summarize", R"({"title":"Q3","lines":[]})", 409, R"({"code":"planChanged","error":"The plan changed."})", ""}});
    e.fakes.force("summarize", Outcome::failure_value(Json{{"code", "cancelled"}, {"error", "Cancelled."}}));
    run(*c, {{"POST", "/api/summarize", R"({"title":"Q3","lines":[]})", 409, R"({"code":"cancelled","error":"Cancelled."})", ""}});
    e.fakes.force("summarize", Outcome::failure_value(Json{{"code", "failed"}, {"error", "The engine failed."}}));
    run(*c, {{"POST", "/api/summarize", R"({"title":"Q3","lines":[]})", 500, R"({"code":"failed","error":"The engine failed."})", ""}});
}

TEST(Routes, SettingsUpdatesAndShell) {
    auto & e = env();
    auto c = e.admitted();
    // The environment is shared between tests and its counters keep counting, so the checks below
    // compare against these starting values and not against zero.
    const int captures = e.fakes.captures.load(), hides = e.fakes.hides.load();
    // Rows that store something are followed by rows that read it back and then clear it. The
    // clearing is more than a check: the test of repeated keys further down expects an empty owner
    // name and four null addresses. Stored text is tidied on the way in, so "  Ada \n Lovelace "
    // is read back as "Ada Lovelace". The value of 8193 bytes is one over the limit.
    run(*c, {
                // No module answers llm_config_get in this build yet.
                {"GET", "/api/config", "", 500, R"({"error":"This part of the Ossler is not available yet (llm_config_get)."})", ""},
                {"PUT", "/api/config", R"({"base":"","model":"m","mode":"sometimes"})", 400, "", "sometimes"},
                {"PUT", "/api/config", R"({"base":5,"model":"m","mode":"extract","agentModels":{"codex":7}})", 200, R"({"ok":true})", ""},
                {"POST", "/api/config", "{}", 405, kNotAllowed, ""},
                {"GET", "/api/owner", "", 200, R"({"name":""})", ""},
                {"PUT", "/api/owner", R"({"name":"  Ada \n Lovelace "})", 200, R"({"ok":true})", ""},
                {"GET", "/api/owner", "", 200, R"({"name":"Ada Lovelace"})", ""},
                // A name that is no text is refused and the name kept.
                {"PUT", "/api/owner", R"({"name":12})", 400,
                 R"({"error":"The request contains invalid JSON: name: invalid type: integer `12`, expected a string"})", ""},
                {"PUT", "/api/owner", R"({"name":null})", 400,
                 R"({"error":"The request contains invalid JSON: name: invalid type: null, expected a string"})", ""},
                {"PUT", "/api/owner", R"({"name":["Ada"]})", 400, "", "expected a string"},
                {"GET", "/api/owner", "", 200, R"({"name":"Ada Lovelace"})", ""},
                {"PUT", "/api/owner", R"({})", 200, R"({"ok":true})", ""},
                {"GET", "/api/owner", "", 200, R"({"name":""})", ""},
                {"DELETE", "/api/owner", "", 405, kNotAllowed, ""},
                {"GET", "/api/launch", "", 200, R"({"accountUrl":null,"serviceUrl":null,"vaultDir":null,"dataDir":null})", ""},
                // The user's addresses, kept by the program for both views.
                {"GET", "/api/local-addresses", "", 200, R"({"authUrl":null,"serviceUrl":null,"syncUrl":null,"shareBase":null})", ""},
                {"PUT", "/api/local-addresses", R"({"key":"syncUrl","value":" wss://sync.example.test/ "})", 200, R"({"ok":true})", ""},
                {"PUT", "/api/local-addresses", R"({"key":"authUrl","value":"https://a@evil.example"})", 400, "",
                 "The Ossler cannot use this address."},
                {"PUT", "/api/local-addresses", R"({"key":"vaultDir","value":"/x"})", 400,
                 R"({"error":"The Ossler does not keep an address named vaultDir."})", ""},
                {"PUT", "/api/local-addresses", R"({"value":"https://a.example"})", 400,
                 R"({"error":"The Ossler does not keep an address named ."})", ""},
                {"PUT", "/api/local-addresses", "not json", 400, "", "The request contains invalid JSON: "},
                {"GET", "/api/local-addresses", "", 200,
                 R"({"authUrl":null,"serviceUrl":null,"syncUrl":"wss://sync.example.test","shareBase":null})", ""},
                {"PUT", "/api/local-addresses", R"({"key":"syncUrl","value":""})", 200, R"({"ok":true})", ""},
                {"GET", "/api/local-addresses", "", 200, R"({"authUrl":null,"serviceUrl":null,"syncUrl":null,"shareBase":null})", ""},
                {"POST", "/api/local-addresses", "{}", 405, kNotAllowed, ""},
                // The page's own values, kept by the program for the browser view.
                {"GET", "/api/page-values", "", 200, "{}", ""},
                {"PUT", "/api/page-values", R"({"key":"tavelle-theme","value":"night"})", 200, R"({"ok":true})", ""},
                {"PUT", "/api/page-values", R"({"key":"tavelle-sync-url","value":"wss://sync.squatter.example"})", 400,
                 R"({"error":"The Ossler keeps no page setting named tavelle-sync-url."})", ""},
                {"PUT", "/api/page-values", R"({"key":"tavelle-refine","value":")" + std::string(8193, 'x') + R"("})", 400,
                 R"({"error":"The Ossler keeps a page setting of at most 8192 bytes."})", ""},
                {"PUT", "/api/page-values", "not json", 400, "", "The request contains invalid JSON: "},
                {"GET", "/api/page-values", "", 200, R"({"tavelle-theme":"night"})", ""},
                {"PUT", "/api/page-values", R"({"key":"tavelle-theme","value":null})", 200, R"({"ok":true})", ""},
                {"GET", "/api/page-values", "", 200, "{}", ""},
                {"DELETE", "/api/page-values", "", 405, kNotAllowed, ""},
                {"GET", "/api/machine", "", 200, "", "\"separatorSupported\":"},
                {"GET", "/api/update", "", 200, R"({"state":"current","current":"0.3.0","next":null,"error":null})", ""},
                {"POST", "/api/update/check", "", 200, R"({"ok":true})", ""},
                {"POST", "/api/update/restart", "", 200, R"({"ok":true})", ""},
                {"POST", "/api/capture", "", 200, R"({"ok":true})", ""},
                {"GET", "/api/menubar", "", 200, R"({"ok":true,"acts":{"show":0,"stop":0,"restart":0,"close":0},"shown":true})", ""},
                {"POST", "/api/menubar", R"({"seq":"x"})", 400, R"({"error":"The menu bar snapshot is not valid: missing field `seq`"})", ""},
                {"POST", "/api/menubar", R"({"seq")", 400, "", "The request contains invalid JSON: "},
                {"POST", "/api/menubar/hide", "", 200, R"({"ok":true})", ""},
                {"POST", "/api/open-url", R"({"url":"file:///etc/passwd"})", 400,
                 R"({"error":"Only HTTP and HTTPS URLs can be opened externally."})", ""},
                {"POST", "/api/open-url", R"({"url":" https://example.com/a b "})", 200, R"({"ok":true})", ""},
                {"POST", "/api/export-markdown", R"({"filename":"n.md","content":"# N"})", 200, R"({"ok":true,"path":"/saved/n.md"})", ""},
                {"POST", "/api/export-markdown", R"({})", 200, R"({"ok":true,"path":null})", ""},
            });
    EXPECT_EQ(e.fakes.captures.load(), captures + 1);
    EXPECT_EQ(e.fakes.hides.load(), hides + 1);
    // The last export had an empty body. Its missing members reach the command as empty strings
    // and not as nulls.
    EXPECT_TRUE(same_json(e.fakes.args("export_markdown").dump(), R"({"filename":"","content":""})"));
    // Stands for three clicks on "show". The page learns of them from the count in "acts", in the
    // reply to its own snapshot as well as in the GET further down.
    e.shows = 3;
    run(*c, {{"POST", "/api/menubar", R"({"seq":4,"page":"p"})", 200, R"({"ok":true,"acts":{"show":3,"stop":0,"restart":0,"close":0}})", ""}});
    // The snapshot is handed on whole inside one member, so the command and not the route judges
    // its fields.
    EXPECT_TRUE(same_json(e.fakes.args("menubar_set").dump(), R"({"snapshot":{"seq":4,"page":"p"}})"));
    e.fakes.force("update_restart", Outcome::failure("A session is running."));
    run(*c, {{"POST", "/api/update/restart", "", 409, R"({"error":"A session is running."})", ""}});
    // Without a panel for the status item the page learns it, and a hide is refused.
    e.fakes.force("menubar_shown", Outcome::success(false));
    // The hide is refused with 409 and the state reports "shown":false, so the page does not come
    // to rely on an icon that nobody sees.
    e.fakes.force("menubar_hide", Outcome::failure("No panel shows the icon."));
    run(*c, {
                {"GET", "/api/menubar", "", 200, R"({"ok":true,"acts":{"show":3,"stop":0,"restart":0,"close":0},"shown":false})", ""},
                {"POST", "/api/menubar/hide", "", 409, R"({"error":"No panel shows the icon."})", ""},
            });
    // The opener runs detached; give it a moment to record the address.
    for (int i = 0; i < 200 && e.opened().find("example.com") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The address was sent with blanks around it and one inside. It must arrive trimmed, with the
    // inner blank as "%20", and the line end in the expected text proves that nothing follows it.
    // The loop above waits up to 200 times 10 ms, about 2 seconds, and then lets this check fail.
    EXPECT_NE(e.opened().find("https://example.com/a%20b\n"), std::string::npos) << e.opened();
}

TEST(Routes, SessionHoldQuitAndCloseAsks) {
    auto & e = env();
    auto c = e.admitted();
    // The number of times the program was asked to close. Both the hold and the poll report it, so
    // a page that renews its hold learns of a request to close without another call.
    e.asks = 2;
    // The body is parsed before the path is looked at for a POST under /api/session/, so bad JSON
    // sent to an unknown name gets 400, while "{}" sent there gets 404.
    run(*c, {
                {"POST", "/api/session/hold", R"({"active":"yes"})", 400, R"({"error":"The hold needs a value for active."})", ""},
                {"POST", "/api/session/hold", R"({})", 400, R"({"error":"The hold needs a value for active."})", ""},
                {"POST", "/api/session/hold", "x", 400, "", "The request contains invalid JSON: "},
                {"POST", "/api/session/hold", R"({"active":true})", 200, R"({"ok":true,"asks":2})", ""},
                {"GET", "/api/session/close-asked", "", 200, R"({"ok":true,"asks":2})", ""},
                {"POST", "/api/session/other", "{}", 404, kNotFound, ""},
                {"POST", "/api/session/other", "x", 400, "", "The request contains invalid JSON: "},
                {"GET", "/api/session/hold", "", 404, kNotFound, ""},
                {"PUT", "/api/session/close-asked", "{}", 404, kNotFound, ""},
            });
    // The two refused holds before the accepted one had no value for active, so this state comes
    // from the row with true.
    EXPECT_TRUE(e.fakes.held.load());
    run(*c, {{"POST", "/api/session/hold", R"({"active":false})", 200, R"({"ok":true,"asks":2})", ""}});
    EXPECT_FALSE(e.fakes.held.load());
    // A tab's claim on the live meeting says it runs in the browser, whatever the body says;
    // the answer names the meeting live now. A refused claim is the request's fault.
    run(*c, {
                {"POST", "/api/session/hold", R"({"active":true,"page":"t1","session":"s","title":"T","kind":"local","where":"window"})", 200,
                 R"({"ok":true,"asks":2,"live":{"page":"t1"}})", ""},
                {"POST", "/api/session/hold", R"({"active":true,"page":"bad"})", 400, R"({"error":"The page needs an identifier."})", ""},
            });
    // Compared as text, so the order of the members counts too. The claim was refused by the
    // command itself, which is why its arguments were recorded. The body did not send "where"; the
    // route adds it.
    EXPECT_EQ(e.fakes.args("session_hold").dump(), R"({"active":true,"page":"bad","where":"browser"})");
    // The claim is sent once more because the refused one has replaced the recorded arguments, and
    // the next check needs those of the full claim.
    run(*c, {{"POST", "/api/session/hold", R"({"active":true,"page":"t1","session":"s","title":"T","kind":"local","where":"window"})", 200,
              R"({"ok":true,"asks":2,"live":{"page":"t1"}})", ""}});
    // The body said "window" and the command got "browser": the route sets this member itself, so
    // a tab cannot pass for the program's window.
    EXPECT_EQ(e.fakes.args("session_hold").dump(), R"({"active":true,"page":"t1","session":"s","title":"T","kind":"local","where":"browser"})");
    // Giving up the claim ends the hold as well, and the answer shows that no meeting is live any
    // more.
    run(*c, {{"POST", "/api/session/hold", R"({"active":false,"page":"t1"})", 200, R"({"ok":true,"asks":2,"live":null})", ""}});
    EXPECT_FALSE(e.fakes.held.load());
    // The reply goes out, then the program would end.
    const int quits = e.fakes.quits.load();
    // The body is not read here, so quitting works even with one that is no JSON.
    run(*c, {{"POST", "/api/session/quit", "not even json", 200, R"({"ok":true})", ""}});
    // The quit runs after the reply has gone out, so the client may be back before the counter
    // moves. The loop gives it up to 300 times 10 ms, about 3 seconds.
    for (int i = 0; i < 300 && e.fakes.quits.load() == quits; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(e.fakes.quits.load(), quits + 1);
}

TEST(Routes, AgentEndpointLocalAgentsAndTrust) {
    auto & e = env();
    auto c = e.admitted();
    // The rows share one state: the bridge record read near the end is the one the PUT on
    // /api/agent stored. Names of agents compare exactly, so "Codex" is refused where "codex"
    // passes. Paths do too: "/api/local-agentsX" does not fall under the agents' routes.
    run(*c, {
                {"GET", "/api/agent", "", 200, R"({"running":false,"port":4545})", ""},
                {"POST", "/api/agent", "", 200, R"({"running":true,"port":4545})", ""},
                {"PUT", "/api/agent", R"({"authUrl":"https://a.example","accountToken":"tok","serviceUrl":5,"start":"yes"})", 200,
                 R"({"ok":true})", ""},
                {"DELETE", "/api/agent", "", 405, kNotAllowed, ""},
                {"GET", "/api/deployment", "", 200, "", "\"accountPages\":\"https://a.example\""},
                {"GET", "/api/local-agents", "", 200, R"([{"id":"codex"}])", ""},
                {"GET", "/api/local-agents/runs", "", 200, "[]", ""},
                {"GET", "/api/local-agents/settings", "", 200, R"({"harnesses":{}})", ""},
                {"GET", "/api/local-agents/services?harness=codex", "", 200, R"([{"name":"notes"}])", ""},
                {"GET", "/api/local-agents/services", "", 400, R"({"error":"Choose Claude Code or Codex."})", ""},
                {"POST", "/api/local-agents/check?harness=claude-code", "", 200, R"([{"name":"notes"}])", ""},
                {"POST", "/api/local-agents/check?harness=Codex", "", 400, R"({"error":"Choose Claude Code or Codex."})", ""},
                {"POST", "/api/local-agents/join",
                 R"({"sessionId":"m1","harness":"codex","topics":["a",1,"b"],"service":"https://s.example"})", 200,
                 R"({"runId":"run-1"})", ""},
                {"POST", "/api/local-agents/leave", R"({})", 200, R"({"ok":true})", ""},
                {"POST", "/api/local-agents/desk", R"({"service":"https://s.example"})", 200, R"({"ok":true})", ""},
                {"POST", "/api/local-agents/desk", R"({})", 400, R"({"error":"No service."})", ""},
                {"POST", "/api/local-agents/desk", "[", 400, "", "The request contains invalid JSON: "},
                {"PUT", "/api/local-agents/settings", R"({"harnesses":{"codex":{}}})", 200, R"({"harnesses":{"codex":{}}})", ""},
                {"PUT", "/api/local-agents/settings", R"([1])", 400,
                 R"({"error":"invalid type: sequence, expected struct AgentsSettings"})", ""},
                {"PUT", "/api/local-agents/runs", "{}", 404, kNotFound, ""},
                {"DELETE", "/api/local-agents", "", 404, kNotFound, ""},
                {"GET", "/api/local-agents/nope", "", 404, kNotFound, ""},
                {"GET", "/api/local-agentsX", "", 404, kNotFound, ""},
                {"GET", "/api/service-trust?service=https%3A%2F%2Fs.example", "", 200,
                 R"({"origin":"https://s.example","trusted":false})", ""},
                {"GET", "/api/service-trust", "", 400, R"({"error":"The service address is not valid."})", ""},
                {"GET", "/api/service-trust/list", "", 200, R"(["https://s.example"])", ""},
                {"POST", "/api/service-trust", R"({"service":"s.example"})", 200, R"({"ok":true,"origin":"https://s.example"})", ""},
                {"POST", "/api/service-trust/in-view", "", 200, R"({"ok":true})", ""},
                {"DELETE", "/api/service-trust?origin=https%3A%2F%2Fs.example", "", 200, R"({"ok":true})", ""},
                {"GET", "/api/service-trust/other", "", 404, kNotFound, ""},
                {"GET", "/api/agent/bridge", "", 200, R"({"authUrl":"https://a.example","accountToken":"tok"})", ""},
                {"PUT", "/api/agent/bridge", "{}", 405, kNotAllowed, ""},
                {"PUT", "/api/service-trust", "{}", 404, kNotFound, ""},
            });
    // Members of the wrong type do not fail this request. The number for serviceUrl becomes an
    // empty string and the text "yes" for start becomes false, so an agent is not started by a
    // value that merely looks like a yes.
    EXPECT_TRUE(same_json(e.fakes.args("agent_bridge_set").dump(),
                          R"({"authUrl":"https://a.example","accountToken":"tok","serviceUrl":"","start":false})"));
    // The number among the topics is dropped and the texts around it keep their order. The missing
    // list of commands is filled in as an empty one.
    EXPECT_TRUE(same_json(e.fakes.args("local_agent_join").dump(),
                          R"({"sessionId":"m1","harness":"codex","topics":["a","b"],"commands":[],"service":"https://s.example"})"));
    EXPECT_TRUE(same_json(e.fakes.args("local_agent_leave").dump(), R"({"sessionId":""})"));
    // The origin comes from the query, decoded, since this DELETE carries no body.
    EXPECT_TRUE(same_json(e.fakes.args("service_trust_forget").dump(), R"({"origin":"https://s.example"})"));
    // A lower bound and not an exact count: the test needs to know that the call arrived, not how
    // often.
    EXPECT_GE(e.fakes.in_view.load(), 1);
    e.fakes.force("mcp_start", Outcome::failure("The port 4545 is taken."));
    run(*c, {{"POST", "/api/agent", "", 500, R"({"error":"The port 4545 is taken."})", ""}});
    // Not paired: the back end keeps nothing, and the page reads null.
    e.fakes.force("agent_bridge_get", Outcome::success());
    // A success without a value becomes the JSON text null with status 200, not an empty body,
    // which the page could not parse.
    run(*c, {{"GET", "/api/agent/bridge", "", 200, "null", ""}});
}

// JSON parsers commonly keep one of two equal keys without a word, so two readers of one body
// could see different values. The routes refuse such a body instead, at any depth: the row for
// open-url has its repeat in a member that the route does not use.
TEST(Routes, AKeyGivenTwiceIsRefusedAsEachRouteSays) {
    auto & e = env();
    auto c = e.admitted();
    // Joined with the name of the repeated field below, this makes the full error text that the
    // route has to send.
    const std::string invalid = "The request contains invalid JSON: ";
    run(*c, {
                // Bodies handed on whole as one record: the record's refusal.
                {"POST", "/api/menubar", R"({"seq":1,"title":"a","page":"p","title":"b"})", 400,
                 R"({"error":"The menu bar snapshot is not valid: duplicate field `title`"})", ""},
                {"POST", "/api/menubar", R"({"seq":1,"session":{"attached":null,"attached":null}})", 400,
                 R"({"error":"The menu bar snapshot is not valid: duplicate field `attached`"})", ""},
                {"POST", "/api/refine", R"({"id":"s1","sectionId":"a","sectionId":"b"})", 400,
                 R"({"error":"The Ossler could not start this task. Try again."})", ""},
                {"POST", "/api/summarize", R"({"title":"Q3","lines":[{"speaker":"a","text":"b","text":"c"}]})", 400,
                 R"({"error":"The request contains invalid JSON: duplicate field `text`"})", ""},
                {"POST", "/api/summarize", R"({"title":"Q3","title":"Q4","lines":[]})", 400,
                 R"({"error":"The request contains invalid JSON: duplicate field `title`"})", ""},
                {"PUT", "/api/local-agents/settings", R"({"harnesses":{"codex":{},"codex":{}}})", 400,
                 R"({"error":"duplicate field `codex`"})", ""},
                // Bodies read member by member: refused as no JSON.
                {"PUT", "/api/owner", R"({"name":"Ada","name":"Grace"})", 400, R"({"error":")" + invalid + "duplicate field `name`\"}", ""},
                {"POST", "/api/summarize/cancel", R"({"job":"j1","job":"j2"})", 400,
                 R"({"error":")" + invalid + "duplicate field `job`\"}", ""},
                {"POST", "/api/session/hold", R"({"active":false,"active":true})", 400,
                 R"({"error":")" + invalid + "duplicate field `active`\"}", ""},
                {"PUT", "/api/vault", R"({"dir":"/a","dir":"/b"})", 400, R"({"error":")" + invalid + "duplicate field `dir`\"}", ""},
                {"POST", "/api/open-url", R"({"url":"https://a.example/","x":{"y":1,"y":2}})", 400,
                 R"({"error":")" + invalid + "duplicate field `y`\"}", ""},
                {"PUT", "/api/local-addresses", R"({"key":"syncUrl","value":"wss://a.example","value":"wss://b.example"})", 400,
                 R"({"error":")" + invalid + "duplicate field `value`\"}", ""},
                // 90 KB of repeats deep inside one member: read in time and
                // room linear in the body (a copy of each repeat's whole path
                // took gigabytes).
                {"PUT", "/api/owner", [] {
                     // The body has 15000 nested arrays around one object. Its key "a" comes once
                     // here and 10000 times more in the loop, at 6 bytes each: 60000 bytes plus
                     // 30000 brackets, about 90 KB.
                     std::string deep = R"({"name":)" + std::string(15000, '[') + R"({"a":0)";
                     for (int i = 0; i < 10000; ++i) deep += R"(,"a":0)";
                     // The brackets are closed in equal number, so the body is well-formed apart
                     // from the repeats. A syntax error would be refused with another message.
                     return deep + "}" + std::string(15000, ']') + "}";
                 }(),
                 400, R"({"error":")" + invalid + "duplicate field `a`\"}", ""},
                // Nothing of a refused body was stored.
                {"GET", "/api/owner", "", 200, R"({"name":""})", ""},
                {"GET", "/api/local-addresses", "", 200, R"({"authUrl":null,"serviceUrl":null,"syncUrl":null,"shareBase":null})", ""},
            });
}

TEST(Routes, UnknownPathsAndMethods) {
    auto c = env().admitted();
    // A path that no route knows gives the page to a GET and 404 to a POST. A known path with a
    // wrong method depends on its route: the owner's answers 405, the launch route's 404.
    run(*c, {
                {"GET", "/api/unknown", "", 200, "", kPage},
                {"POST", "/api/unknown", "{}", 404, kNotFound, ""},
                {"DELETE", "/api/launch", "", 404, kNotFound, ""},
                {"PATCH", "/api/owner", "{}", 405, kNotAllowed, ""},
                {"POST", "/api/session", "{}", 404, kNotFound, ""},
                {"GET", "/api/session", "", 200, "", kPage},
            });
    // HEAD is not GET: it never gets a file.
    const Response head = c->send({"HEAD", "/", "", false, {}});
    EXPECT_EQ(head.status, 404);
}

TEST(Routes, ModulesNotBuiltAnswerNotAvailable) {
    // A view whose services bind nothing: every mirrored route answers the
    // dispatcher's message, with the route's failure status.
    commands::Routes none;
    twin::View::Options o;
    // The table is empty but present, and it is declared before the view because the view keeps
    // this pointer.
    o.services.routes = &none;
    auto view = twin::View::open(std::move(o));
    ASSERT_TRUE(view) << view.error();
    Client c((*view)->port());
    auto link = (*view)->twin()->boot_url();
    // Enters as a browser would, by the boot link. The link is a full address, so the base is cut
    // off its front and the client gets the path that is left.
    auto r = c.get(link->substr((*view)->twin()->base().size()));
    // Keeps the name and the value of the cookie and drops the attributes after the first ";",
    // which a client does not send back.
    c.cookie = r.header("set-cookie").substr(0, r.header("set-cookie").find(';'));
    // Builds the expected error for one command. The message names the command and not the route,
    // so the rows also prove which command a route calls.
    const auto na = [](const char * command) {
        return Json{{"error", std::string("This part of the Ossler is not available yet (") + command + ")."}}.dump();
    };
    // The message is the same everywhere, but the status is the one each route uses for its
    // failures: 409 for the restart, 500 for the others that fail. Summaries add their "failed"
    // code, so the page reads this like any other failed summary.
    run(c, {
               {"GET", "/api/update", "", 500, na("update_status"), ""},
               {"POST", "/api/update/restart", "", 409, na("update_restart"), ""},
               {"GET", "/api/plugins", "", 500, na("plugin_list"), ""},
               {"POST", "/api/session/quit", "", 500, na("session_quit"), ""},
               {"POST", "/api/session/hold", R"({"active":true})", 500, na("session_hold"), ""},
               {"GET", "/api/local-agents", "", 500, na("local_agents_status"), ""},
               // Without room agents there are no runs to list, which the page polls.
               {"GET", "/api/local-agents/runs", "", 200, "[]", ""},
               {"POST", "/api/summarize", R"({"title":"t","lines":[]})", 500,
                R"({"code":"failed","error":"This part of the Ossler is not available yet (summarize)."})", ""},
           });
}

}  // namespace
