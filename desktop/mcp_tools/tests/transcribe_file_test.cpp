#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/resolve.h"
#include "platform/process.h"
#include "platform/wav_header.h"
#include "speaking_model.h"
#include "summarize/config.h"
#include "tools_fixture.h"

namespace {

using mcp_tools_test::Json;
namespace fs = std::filesystem;

const char * kExtensions = "wav, aif, aiff, aifc, caf, m4a, m4b, mp4, mp3, aac, flac";

class TranscribeFileTool : public mcp_tools_test::Tools {
protected:
    Json transcribe(const Json & arguments) { return mcp_tools::call({}, "transcribe_file", arguments); }
    Json transcribe(const fs::path & file) { return transcribe(Json{{"path", file.string()}}); }

    // An audio file made by ffmpeg from one of its own sources.
    fs::path audio(const std::string & name, const std::string & source) {
        const fs::path out = home_ / name;
        auto run = platform::run_captured(
            {"ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, out.string()}, {}, {}},
            std::chrono::seconds(60));
        EXPECT_TRUE(run && run->exited && run->code == 0) << (run ? run->err : run.error());
        return out;
    }
    // A file of `size` bytes that takes no room (zeros).
    fs::path sparse(const std::string & name, std::uintmax_t size) {
        const fs::path p = home_ / name;
        write(p, "");
        fs::resize_file(p, size);
        return p;
    }
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto & e : fs::directory_iterator(tmp())) n += e.path().filename().string().starts_with("tavelle-mcp-");
        return n;
    }
};

TEST_F(TranscribeFileTool, RefusesWhatItCannotRead) {
    write(home_ / "notes.txt", "words");
    write(home_ / "noext", "words");
    write(home_ / "talk.mid", "words");
    write(home_ / "empty.wav", "");
    fs::create_directories(home_ / "folder.wav");
    fs::create_symlink(home_ / "empty.wav", home_ / "link.wav");
    ASSERT_EQ(::mkfifo((home_ / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(home_ / "pipe.wav", home_ / "to-pipe.wav");
    fs::create_symlink(home_ / "folder.wav", home_ / "to-folder.wav");
    fs::create_symlink(home_ / "gone.wav", home_ / "dangling.wav");
    fs::create_symlink("/dev/zero", home_ / "device.wav");
    write(home_ / "talk.ogg", "words");
    const fs::path big = sparse("big.m4a", 300ull << 20);
    const fs::path over = sparse("over.wav", (256ull << 20) + 1);
    const std::string home = home_.path().string();
    struct Case {
        Json args;
        std::string failure;
    } cases[] = {
        {Json::object(), "transcribe_file requires a \"path\". Give an absolute path to an audio file on this machine."},
        {{{"path", "  "}}, "transcribe_file requires a \"path\". Give an absolute path to an audio file on this machine."},
        {{{"path", 7}}, "transcribe_file requires a \"path\". Give an absolute path to an audio file on this machine."},
        {{{"path", " talk.wav "}}, "transcribe_file requires an absolute path. \"talk.wav\" is relative."},
        {{{"path", home + "/missing.wav"}}, "There is no file at " + home + "/missing.wav."},
        {{{"path", home + "/folder.wav"}}, "There is no file at " + home + "/folder.wav."},
        {{{"path", home + "/notes.txt"}},
         home + "/notes.txt is not an audio file this tool reads (" + kExtensions + "). Convert it first, or point at the recording itself."},
        {{{"path", home + "/noext"}},
         home + "/noext is not an audio file this tool reads (" + kExtensions + "). Convert it first, or point at the recording itself."},
        {{{"path", home + "/talk.mid"}},
         home + "/talk.mid is not an audio file this tool reads (" + kExtensions + "). Convert it first, or point at the recording itself."},
        {{{"path", home + "/talk.ogg"}},
         home + "/talk.ogg is not an audio file this tool reads (" + kExtensions + "). Convert it first, or point at the recording itself."},
        // Links are followed to what they lead to; a FIFO, a device or a
        // folder is no file and answers at once.
        {{{"path", home + "/link.wav"}}, home + "/link.wav is empty."},
        {{{"path", home + "/pipe.wav"}}, "There is no file at " + home + "/pipe.wav."},
        {{{"path", home + "/to-pipe.wav"}}, "There is no file at " + home + "/to-pipe.wav."},
        {{{"path", home + "/to-folder.wav"}}, "There is no file at " + home + "/to-folder.wav."},
        {{{"path", home + "/dangling.wav"}}, "There is no file at " + home + "/dangling.wav."},
        {{{"path", home + "/device.wav"}}, "There is no file at " + home + "/device.wav."},
        {{{"path", "~/empty.wav"}}, home + "/empty.wav is empty."},
        {{{"path", big.string()}}, big.string() + " is 300 MB, which exceeds this tool's 256 MB limit. Split the recording or "
                                                  "transcribe the section you need. The Ossler processes one transcription call at a time."},
        {{{"path", over.string()}}, over.string() + " is 256 MB, which exceeds this tool's 256 MB limit. Split the recording or "
                                                    "transcribe the section you need. The Ossler processes one transcription call at a time."},
    };
    for (const auto & c : cases) EXPECT_EQ(failure(transcribe(c.args)), c.failure) << c.args.dump();

    // What is no regular file is never opened: a writer waiting on the FIFO
    // for a reader is still waiting after the call.
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        const int fd = ::open((home_ / "pipe.wav").c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        writer_in = true;
        if (fd >= 0) ::close(fd);
    });
    EXPECT_EQ(failure(transcribe(home_ / "to-pipe.wav")), "There is no file at " + home + "/to-pipe.wav.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writer_in);
    const int reader = ::open((home_ / "pipe.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    writer.join();
    if (reader >= 0) ::close(reader);

    // Without HOME, "~/" is a relative path, quoted as given.
    ::unsetenv("HOME");
    EXPECT_EQ(failure(transcribe(Json{{"path", "~/empty.wav"}})), "transcribe_file requires an absolute path. \"~/empty.wav\" is relative.");
}

TEST_F(TranscribeFileTool, ConverterFailuresAndNothingLeftBehind) {
    // Exactly 256 MB is accepted and handed to the converter, which finds no audio in zeros.
    const fs::path limit = sparse("limit.WAV", 256ull << 20);
    std::string f = failure(transcribe(limit));
    EXPECT_TRUE(f.starts_with("Could not decode " + limit.string() + " as audio. ffmpeg reported: ")) << f;
    // A WAV header without samples.
    write(home_ / "header.wav", platform::wav_header(1, 0));
    EXPECT_EQ(failure(transcribe(home_ / "header.wav")), (home_ / "header.wav").string() + " holds no audio");
    // A name that would mean another protocol to the converter is read as a file.
    write(home_ / "concat:x.wav", "not audio");
    f = failure(transcribe(home_ / "concat:x.wav"));
    EXPECT_TRUE(f.starts_with("Could not decode " + (home_ / "concat:x.wav").string() + " as audio.")) << f;
    EXPECT_EQ(leftovers(), 0u);

    // The converter's report is cut to its last 300 characters.
    const fs::path bin = home_ / "bin";
    write(bin / "ffmpeg", "#!/bin/sh\nprintf 'start%0400d end' 0 >&2\nexit 1\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string path_before = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
    f = failure(transcribe(limit));
    ::setenv("PATH", path_before.c_str(), 1);
    const std::string prefix = "Could not decode " + limit.string() + " as audio. ffmpeg reported: ";
    ASSERT_TRUE(f.starts_with(prefix)) << f;
    EXPECT_EQ(f.substr(prefix.size()), std::string(296, '0') + " end");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(TranscribeFileTool, TheConverterReadsTheCheckedFileAndNothingItNames) {
    mcp_tools_test::write_speaking_model(home_ / "speaking.gguf");
    ::setenv("TRANSCRIBE_MODEL", (home_ / "speaking.gguf").c_str(), 1);
    const fs::path tone = audio("tone.wav", "sine=frequency=440:duration=1.5");

    // A file that names other files is refused, not followed: a concat list
    // and a playlist, each under an audio name, both pointing at the tone.
    write(home_ / "list.mp3", "ffconcat version 1.0\nfile tone.wav\nfile tone.wav\n");
    write(home_ / "playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.5,\ntone.wav\n#EXT-X-ENDLIST\n");
    for (const char * name : {"list.mp3", "playlist.mp3"}) {
        const std::string f = failure(transcribe(home_ / name));
        EXPECT_TRUE(f.starts_with("Could not decode " + (home_ / name).string() + " as audio.")) << name << ": " << f;
    }

    // The name is swapped for a FIFO after the checks, just before the
    // converter starts: the converter still reads the file that was checked.
    const fs::path bin = home_ / "bin";
    write(bin / "ffmpeg", "#!/bin/sh\nrm -f \"$FLIP\" && mkfifo \"$FLIP\"\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const fs::path flipped = home_ / "flipped.wav";
    fs::copy_file(tone, flipped);
    ::setenv("FLIP", flipped.c_str(), 1);
    const std::string path_before = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
    // A converter that opened the FIFO would wait for a writer: one comes,
    // closes at once and lets it fail, instead of the test hanging.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open(flipped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const Json swapped = transcribe(flipped);
    done = true;
    writer.join();
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(value(swapped)["text"], "the cat sat") << swapped.dump();
}

TEST_F(TranscribeFileTool, DecodedAudioAndTimeAreBounded) {
    // A small file that decodes to more than an hour is stopped at the limit.
    const fs::path longer = home_ / "long.flac";
    auto made = platform::run_captured({"ffmpeg",
                                        {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                                         "-t", "3610", longer.string()},
                                        {},
                                        {}},
                                       std::chrono::seconds(120));
    ASSERT_TRUE(made && made->exited && made->code == 0) << (made ? made->err : made.error());
    ASSERT_LT(fs::file_size(longer), 16u << 20);
    EXPECT_EQ(failure(transcribe(longer)), longer.string() + " holds more than 60 minutes of audio, which exceeds this tool's "
                                                              "limit of 3600 seconds. Split the recording or transcribe the "
                                                              "section you need.");

    // A converter that takes longer than the request has is stopped at its deadline.
    const fs::path tone = audio("tone.wav", "sine=frequency=440:duration=1");
    const fs::path bin = home_ / "bin";
    write(bin / "ffmpeg", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string path_before = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    const Json late = mcp_tools::call({}, "transcribe_file", Json{{"path", tone.string()}}, began + std::chrono::seconds(1));
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(failure(late), "Could not transcribe " + tone.string() +
                                 " within the time this request has. Transcribe a shorter recording, or the section you need.");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));  // not the converter's 30 s
}

TEST_F(TranscribeFileTool, TranscribesWithTheResidentModel) {
    const fs::path tone = audio("tone.mp3", "sine=frequency=440:duration=1.5");
    // No model anywhere: the call answers with the engine's words, and the description says so
    // plainly, with where to get one.
    const auto described = [] {
        for (const auto & d : mcp_tools::definitions_for(summarize::disclosure_for(summarize::llm_config())))
            if (d["name"] == "transcribe_file") return d["description"].get<std::string>();
        return std::string();
    };
    const std::string none = "The Ossler has no speech model now, so it cannot transcribe. Its user can choose or "
                             "download one in the Ossler under Settings, Transcripts.";
    EXPECT_EQ(failure(transcribe(tone)), "Could not transcribe " + tone.string() + ": No transcription engine is configured.");
    EXPECT_TRUE(described().ends_with(" " + none)) << described();

    mcp_tools_test::write_speaking_model(home_ / "speaking.gguf");
    ::setenv("TRANSCRIBE_MODEL", (home_ / "speaking.gguf").c_str(), 1);
    EXPECT_EQ(described().find(none), std::string::npos);
    const Json v = value(transcribe(Json{{"path", tone.string()}, {"language", " en "}}));
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["path"], tone.string());
    EXPECT_EQ(v["language"], "en");
    EXPECT_EQ(v["engine"], engine::resolve()->flavor);
    EXPECT_EQ(v["text"], "the cat sat");
    EXPECT_EQ(v["words"], 3);
    ASSERT_TRUE(v["seconds"].is_number_float());
    EXPECT_GT(v["seconds"].get<double>(), 0.0);
    EXPECT_EQ(v["note"], "Transcribed by the Ossler's own engine on this machine; the audio was not uploaded anywhere.");
    EXPECT_EQ(leftovers(), 0u);

    // Through a link, the file it leads to is read; the answer names the path given.
    fs::create_symlink(tone, home_ / "link.mp3");
    const Json linked = value(transcribe(home_ / "link.mp3"));
    EXPECT_EQ(linked["text"], "the cat sat");
    EXPECT_EQ(linked["path"], (home_ / "link.mp3").string());

    // A model that hears no words: none counted, no end time.
    mcp_tools_test::write_speaking_model(home_ / "silent.gguf", true);
    ::setenv("TRANSCRIBE_MODEL", (home_ / "silent.gguf").c_str(), 1);
    const Json quiet = value(transcribe(audio("tone.flac", "sine=frequency=440:duration=1.5")));
    EXPECT_EQ(quiet["text"], "");
    EXPECT_EQ(quiet["words"], 0);
    EXPECT_TRUE(quiet["seconds"].is_null());
    EXPECT_EQ(quiet["language"], "auto");

    // The model replaced by a FIFO: the call answers at once that it is no
    // model file, instead of waiting for someone to write to it.
    fs::remove(home_ / "silent.gguf");
    ASSERT_EQ(::mkfifo((home_ / "silent.gguf").c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread rescue([&] {  // lets a reader that waited go, so that a fault shows as a wrong answer
        while (!done) {
            const int fd = ::open((home_ / "silent.gguf").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string refused = failure(transcribe(tone));
    done = true;
    rescue.join();
    EXPECT_EQ(refused, "Could not transcribe " + tone.string() + ": The Ossler could not load the speech model " +
                           (home_ / "silent.gguf").string() + ": this is a folder or another kind of entry, not a file.");
}

// A conversion that throws while it collects the samples (the memory runs
// out) still ends the converter and reaps it: no child is left running or
// unreaped behind the failed call. 0 when none is left, else the code of
// what went wrong.
int throw_while_collecting(const fs::path & folder) {
    const fs::path fake = folder / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\nexec head -c 100000000 /dev/zero\n";
    fs::permissions(fake, fs::perms::owner_all);
    ::setenv("PATH", (folder.string() + ":" + std::getenv("PATH")).c_str(), 1);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) return 2;
    // Room for the program and its converter, not for the samples.
    long pages = 0;
    std::FILE * statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 3;
    std::fclose(statm);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (24u << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    try {
        auto wav = mcp_tools::to_engine_wav(input, "audio", std::chrono::steady_clock::now() + std::chrono::minutes(5));
        if (wav) return 5;
    } catch (const std::bad_alloc &) {
    }
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return 6;
    return errno == ECHILD ? 0 : 7;
}

TEST(EngineWavDeathTest, AThrowWhileCollectingLeavesNoConverter) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ossler_test::TempDir folder;
    EXPECT_EXIT(std::_Exit(throw_while_collecting(folder.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace

