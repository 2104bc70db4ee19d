// lexstamp: prints the transcript of a 16 kHz mono WAV file with word start
// and end times, with progress and errors as JSON lines.
//
//   lexstamp --model <gguf> --audio <wav> [--lang <code>] [--mode <mode>]
//   lexstamp --frames-of-lines <seconds>
//
// Standard error carries only the worker's own lines: progress frames
// {"progress":…,"stage":…} and at most one {"error":…}; everything the model
// library writes is captured and dropped except its chunk lines, which
// become progress. Standard output gets one result line on success; when
// that line cannot be written (standard output closed or full, or its reader
// gone) the run fails with the error "stdout". Exit codes: 0 result, 1
// audio/model/transcribe/align/stdout, 2 usage, 3 the capture could not be
// set up. The worker is ended (SIGTERM) when its parent dies.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "cohere_v2.h"
#include "worker/capture.h"
#include "worker/protocol.h"

namespace {

using namespace lexstamp;

int fail(StderrCapture & capture, const char * code, int exit_code) {
    capture.end();
    if (capture.protocol_fd() >= 0) write_error_line_to(capture.protocol_fd(), code);
    return exit_code;
}

// A write to a pipe nobody reads fails instead of ending the process, so
// that the failure is reported. A closed standard output gets a read-only
// stand-in: the descriptors opened below must not take its number (the
// result line would go there), and the result's write then fails.
void guard_output() {
    std::signal(SIGPIPE, SIG_IGN);
    if (::fcntl(STDOUT_FILENO, F_GETFD) >= 0) return;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// The worker ends with the program that started it: a parent that died
// (crashed, or was killed) reads no result, and a long file would otherwise
// keep the processors busy for nothing.
void end_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

int run(int argc, char ** argv) {
    end_with_parent();
    guard_output();
    StderrCapture capture;
    if (!capture.begin()) return fail(capture, "stderr", 3);
    const auto args = parse_args(argc, argv);
    if (!args) return fail(capture, "usage", 2);
    std::optional<std::vector<float>> samples;
    try {
        samples = read_wav(args->audio);
    } catch (const std::exception &) {  // out of memory
        samples.reset();
    }
    if (!samples) return fail(capture, "audio", 1);
    if (samples->empty()) {
        if (!print_result_line(stdout, "", {})) return fail(capture, "stdout", 1);
        capture.end();
        return 0;
    }
    const int out = capture.protocol_fd();
    capture.lines()->set_duration(static_cast<double>(samples->size()) / 16000.0);
    write_progress_line(out, 0.010, "loading");

    cohere_v2_context_params params = cohere_v2_context_default_params();
    params.verbosity = 2;
    params.use_gpu = true;
    params.timestamps = true;
    params.timing_method = 0;
    cohere_v2_context * ctx = nullptr;
    try {
        ctx = cohere_v2_init_from_file(args->model, &params);
    } catch (const std::exception &) {  // out of memory, or no thread could be started
        ctx = nullptr;
    }
    if (!ctx) return fail(capture, "model", 1);

    write_progress_line(out, 0.050, "transcribing");
    cohere_v2_result * result = nullptr;
    try {
        result = cohere_v2_transcribe_ex(ctx, samples->data(), static_cast<int32_t>(samples->size()), args->lang, args->mode);
    } catch (const std::exception &) {  // out of memory, or no thread could be started
        result = nullptr;
    }
    capture.end();
    if (!result) {
        cohere_v2_free(ctx);
        write_error_line_to(out, "transcribe");
        return 1;
    }
    if (result->error && *result->error) {
        cohere_v2_result_free(result);
        cohere_v2_free(ctx);
        write_error_line_to(out, "align");
        return 1;
    }
    write_progress_line(out, 1.0, "done");
    std::vector<TimedWord> words;
    for (int32_t i = 0; i < result->n_words; ++i)
        words.push_back(TimedWord{result->words[i].word, result->words[i].start, result->words[i].end});
    const bool printed = print_result_line(stdout, result->text ? result->text : "", words);
    cohere_v2_result_free(result);
    cohere_v2_free(ctx);
    if (!printed) {
        write_error_line_to(out, "stdout");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--frames-of-lines") == 0) {
        lexstamp::LibraryLines lines(0, 1, std::atof(argv[2]));
        lines.pump();
        return 0;
    }
    return run(argc, argv);
}
