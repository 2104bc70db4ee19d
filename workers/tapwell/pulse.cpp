#include "pulse.h"

#include <pulse/pulseaudio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"

namespace tapwell {

namespace {

struct Capture {
    pa_mainloop * loop = nullptr;
    pa_mainloop_api * api = nullptr;
    pa_context * context = nullptr;
    pa_stream * stream = nullptr;
    std::optional<Converter> converter;
    uint32_t channels = 1;
    bool debug = false;
    int64_t counter = 0;  // batches that had frames (debug lines only)
    std::vector<unsigned char> out;
    // Samples not yet taken by the reader; written as the pipe has room, so
    // that a reader that falls behind never blocks the main loop (which
    // also hears SIGTERM and SIGINT).
    std::vector<unsigned char> pending;
    pa_io_event * out_event = nullptr;
    int out_flags = -1;  // standard output's flags before capture, restored at the end
    // The stream is not known to be on the default sink's monitor (the sound
    // server moved it, or the default sink changed): what it brings is
    // written as silence until it is back there.
    bool held_back = false;
    std::vector<unsigned char> silence;
};

Capture g;

// One line, "failed: {message}{status}", then the step's exit code.
[[noreturn]] void fail_setup(int code, const char * message, int status) {
    std::fprintf(stderr, "failed: %s%d\n", message, status);
    std::fflush(stderr);
    std::exit(code);
}

int context_error() { return g.context ? pa_context_errno(g.context) : PA_ERR_INTERNAL; }

// Runs the loop until `done` says so.
template <class Done>
void iterate_until(Done && done) {
    while (!done()) {
        if (pa_mainloop_iterate(g.loop, 1, nullptr) < 0) return;
    }
}

template <class Done>
bool wait_operation(pa_operation * op, Done && done) {
    if (!op) return false;
    iterate_until([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return true;
}

// While this much waits for the reader (about two seconds), no more is taken
// from the stream: the sound server holds it meanwhile.
constexpr std::size_t kMaxPending = 64 * 1024;

// Writes what the pipe takes of the pending bytes without waiting, and asks
// to be woken when it has room for the rest; false when the reader has gone.
bool write_pending() {
    std::size_t at = 0;
    while (at < g.pending.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, g.pending.data() + at, g.pending.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    g.pending.erase(g.pending.begin(), g.pending.begin() + static_cast<std::ptrdiff_t>(at));
    if (g.out_event) g.api->io_enable(g.out_event, g.pending.empty() ? PA_IO_EVENT_NULL : PA_IO_EVENT_OUTPUT);
    return true;
}

void on_batch(std::span<const InputBuffer> buffers) {
    g.out.clear();
    const std::size_t frames = g.converter->process(buffers, g.out);
    if (frames == 0) return;
    if (g.debug && ++g.counter % 50 == 1) {
        std::fprintf(stderr, "cb#%lld buffers=%zu frames=%zu peak=%s\n", static_cast<long long>(g.counter),
                     buffers.size(), frames, shortest(peak_of(g.converter->mono())).c_str());
    }
    if (g.out.empty()) return;
    g.pending.insert(g.pending.end(), g.out.begin(), g.out.end());
    if (!write_pending()) g.api->quit(g.api, 0);
}

void on_read(pa_stream * s, size_t, void *) {
    while (g.pending.size() < kMaxPending && pa_stream_readable_size(s) > 0) {
        const void * data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (no data) is a buffer to skip.
        if (data && g.held_back) {
            g.silence.assign(bytes, 0);
            data = g.silence.data();
        }
        const InputBuffer b{g.channels, bytes, data};
        on_batch(std::span<const InputBuffer>(&b, 1));
        pa_stream_drop(s);
    }
}

// The pipe has room again: write on, then take what the stream held meanwhile.
void on_output_room(pa_mainloop_api * api, pa_io_event *, int, pa_io_event_flags_t, void *) {
    if (!write_pending()) {
        api->quit(api, 0);
        return;
    }
    if (g.stream && g.pending.size() < kMaxPending) on_read(g.stream, 0, nullptr);
}

void on_signal(pa_mainloop_api * api, pa_signal_event *, int, void *) { api->quit(api, 0); }

// The main loop's return value when the capture stopped because the stream
// or the connection to the sound server failed.
constexpr int kLost = 1;

// Once capture runs, a failed or ended stream or connection (the sound
// server went away) ends the main loop: no audio can come any more.
void on_stream_state(pa_stream * s, void *) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) g.api->quit(g.api, kLost);
}

void on_context_state(pa_context * c, void *) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) g.api->quit(g.api, kLost);
}

// What the computer plays goes to the default sink, so the stream records
// that sink's monitor, also after the default changed or the sink went away
// (the sound server then moves the stream to some other source, such as a
// microphone). With no default sink nothing plays: the capture ends.
void follow_default_sink();

void on_moved(pa_stream *, void *) {
    g.held_back = true;
    follow_default_sink();
}

void on_move_done(pa_context *, int success, void *) {
    if (!success) g.api->quit(g.api, kLost);
}

void on_default_sink(pa_context * c, const pa_sink_info * i, int eol, void *) {
    if (eol > 0 || !g.stream) return;
    if (eol < 0 || !i || !i->monitor_source_name) {
        g.api->quit(g.api, kLost);
        return;
    }
    const char * now = pa_stream_get_device_name(g.stream);
    if (now && std::strcmp(now, i->monitor_source_name) == 0) {
        g.held_back = false;
        return;
    }
    g.held_back = true;
    pa_operation * op =
        pa_context_move_source_output_by_name(c, pa_stream_get_index(g.stream), i->monitor_source_name, on_move_done, nullptr);
    if (!op) {
        g.api->quit(g.api, kLost);
        return;
    }
    pa_operation_unref(op);
}

void on_server_info(pa_context * c, const pa_server_info * i, void *) {
    pa_operation * op = i && i->default_sink_name
                            ? pa_context_get_sink_info_by_name(c, i->default_sink_name, on_default_sink, nullptr)
                            : nullptr;
    if (!op) {
        g.api->quit(g.api, kLost);
        return;
    }
    pa_operation_unref(op);
}

void follow_default_sink() {
    if (!g.context || !g.stream) return;
    if (pa_operation * op = pa_context_get_server_info(g.context, on_server_info, nullptr)) {
        pa_operation_unref(op);
    } else {
        g.api->quit(g.api, kLost);
    }
}

void on_server_event(pa_context *, pa_subscription_event_type_t t, uint32_t, void *) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) follow_default_sink();
}

struct SinkFormat {
    bool done = false;
    bool found = false;
    std::string monitor;
    pa_sample_spec spec{};
};

void teardown_capture() {
    // Disconnecting changes the states on purpose; that is no failure.
    if (g.stream) pa_stream_set_state_callback(g.stream, nullptr, nullptr);
    if (g.stream) pa_stream_set_moved_callback(g.stream, nullptr, nullptr);
    if (g.context) pa_context_set_state_callback(g.context, nullptr, nullptr);
    if (g.context) pa_context_set_subscribe_callback(g.context, nullptr, nullptr);
    if (g.stream) {
        pa_stream_disconnect(g.stream);
        pa_stream_unref(g.stream);
        g.stream = nullptr;
    }
    if (g.context) {
        pa_context_disconnect(g.context);
        pa_context_unref(g.context);
        g.context = nullptr;
    }
    if (g.out_event) {
        g.api->io_free(g.out_event);
        g.out_event = nullptr;
    }
    if (g.out_flags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, g.out_flags);
    pa_signal_done();
    if (g.loop) pa_mainloop_free(g.loop);
    g.loop = nullptr;
}

}  // namespace

int run_capture() {
    std::signal(SIGPIPE, SIG_IGN);  // a closed reader shows as a failed write
    g.loop = pa_mainloop_new();
    g.api = pa_mainloop_get_api(g.loop);

    // The connection to the sound server stands for the tap.
    g.context = pa_context_new(g.api, "tavelle-ossler-system-audio");
    if (!g.context) fail_setup(3, "could not create system-audio tap (permission denied?) err=", PA_ERR_INTERNAL);
    if (pa_context_connect(g.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail_setup(3, "could not create system-audio tap (permission denied?) err=", context_error());
    iterate_until([] {
        const pa_context_state_t st = pa_context_get_state(g.context);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (pa_context_get_state(g.context) != PA_CONTEXT_READY)
        fail_setup(3, "could not create system-audio tap (permission denied?) err=", context_error());

    // The format of the default sink's monitor stands for the tap format.
    struct DefaultSink {
        bool found = false;
        std::string name;
    } sink;
    wait_operation(pa_context_get_server_info(
                       g.context,
                       [](pa_context *, const pa_server_info * i, void * u) {
                           auto * d = static_cast<DefaultSink *>(u);
                           if (i && i->default_sink_name) {
                               d->name = i->default_sink_name;
                               d->found = true;
                           }
                       },
                       &sink),
                   [] { return false; });
    const bool have_sink = sink.found;
    SinkFormat format;
    if (have_sink) {
        wait_operation(pa_context_get_sink_info_by_name(
                           g.context, sink.name.c_str(),
                           [](pa_context *, const pa_sink_info * i, int eol, void * u) {
                               auto * f = static_cast<SinkFormat *>(u);
                               if (eol != 0 || !i) {
                                   f->done = true;
                                   return;
                               }
                               f->found = i->monitor_source_name != nullptr;
                               if (f->found) f->monitor = i->monitor_source_name;
                               f->spec = i->sample_spec;
                           },
                           &format),
                       [&] { return format.done; });
    }
    if (!format.found) fail_setup(4, "could not read tap format err=", have_sink ? context_error() : PA_ERR_NOENTITY);
    const double rate = format.spec.rate;
    std::fprintf(stderr, "tap format: %s Hz, %u ch\n", rate_text(rate).c_str(), static_cast<unsigned>(format.spec.channels));
    if (!(rate > 0) || !std::isfinite(rate) || format.spec.channels < 1)
        fail_setup(4, "could not read tap format err=", PA_ERR_NOTSUPPORTED);

    // The record stream stands for the aggregate device.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.spec.rate, format.spec.channels};
    g.stream = pa_stream_new(g.context, "tavelle-zederazi", &spec, nullptr);
    if (!g.stream) fail_setup(5, "could not create aggregate device err=", context_error());

    g.converter.emplace(rate);
    g.channels = format.spec.channels;
    g.debug = std::getenv("ZEDERAZI_DEBUG") != nullptr;
    g.counter = 0;

    // Connecting the stream stands for the IO proc, its start for the device's.
    pa_stream_set_read_callback(g.stream, on_read, nullptr);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_bytes_per_second(&spec) / 100);  // about 10 ms per batch
    if (pa_stream_connect_record(g.stream, format.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        fail_setup(6, "could not create io proc err=", context_error());
    iterate_until([] {
        const pa_stream_state_t st = pa_stream_get_state(g.stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(g.stream) != PA_STREAM_READY) fail_setup(7, "could not start device err=", context_error());

    // A fixed line, as the reader expects; it names what this system records
    // from (the sound server's monitor, where another system has an audio tap).
    std::fprintf(stderr, "capturing (pulseaudio monitor)\n");
    std::fflush(stderr);

    // From here on standard output is written as it has room (a failed set-up
    // step above ends the process without having changed it).
    g.out_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (g.out_flags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, g.out_flags | O_NONBLOCK);
    g.out_event = g.api->io_new(g.api, STDOUT_FILENO, PA_IO_EVENT_NULL, on_output_room, nullptr);
    pa_signal_init(g.api);
    pa_signal_new(SIGTERM, on_signal, nullptr);
    pa_signal_new(SIGINT, on_signal, nullptr);
    pa_stream_set_state_callback(g.stream, on_stream_state, nullptr);
    pa_context_set_state_callback(g.context, on_context_state, nullptr);
    pa_stream_set_moved_callback(g.stream, on_moved, nullptr);
    pa_context_set_subscribe_callback(g.context, on_server_event, nullptr);
    if (pa_operation * op = pa_context_subscribe(g.context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        pa_operation_unref(op);
    int ret = 0;
    pa_mainloop_run(g.loop, &ret);
    if (ret == kLost) {
        std::fprintf(stderr, "failed: the system-audio tap stopped err=%d\n", context_error());
        std::fflush(stderr);
    }
    teardown_capture();
    return ret == kLost ? kLost : 0;
}

}  // namespace tapwell
