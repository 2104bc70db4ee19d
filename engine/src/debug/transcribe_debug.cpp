/*
 * Writes named float tensors to disk, each as a raw value file with a JSON description beside it.
 * init has to run first: until it has found a dump folder, the push, pop, mark and dump calls have
 * no effect. Both dump entry points check their input, then hand host floats and an
 * outermost-first shape to write_files. The folder and the prefix stack live in one process-wide
 * state without a lock, so use from several threads needs ordering by the callers.
 */
#include "debug/transcribe_debug.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/switches.h"
#include "ggml-backend.h"

namespace transcribe::debug {

namespace {

struct State {
    bool initialised = false;
    bool enabled = false;
    std::string dir;
    // Used as a stack of which only the last entry is read: nested prefixes do not add up, so an
    // inner push must carry the full text it wants.
    std::vector<std::string> prefixes;
};

State & state() {
    static State s;
    return s;
}

// The attribute lets the compiler check arguments against the format string; it sits on a separate
// declaration because GCC does not accept it in this position on a definition.
void warn(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters and still end in a null.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

// The name becomes part of a file name, so empty names, control characters and both path
// separators are refused. The unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up
// would be negative and fail the c < 32 test.
bool unsafe_name(const char * name) {
    if (!name || !*name) return true;
    for (const char * p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '/' || c == '\\') return true;
    }
    return false;
}

std::string prefixed(const char * name) {
    const State & s = state();
    return s.prefixes.empty() ? std::string(name) : s.prefixes.back() + name;
}

// JSON has no NaN or infinity, hence null. Nine significant digits are enough to read a float back
// exactly.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    std::ostringstream o;
    o << std::setprecision(9) << v;
    return o.str();
}

struct Stats {
    float min, max;
    double mean;
};

// NaN values are skipped for min and max but still reach the sum, so a single NaN makes the mean
// null while min and max stay usable. Needs n of at least 1, which both dump functions ensure.
Stats stats_of(const float * v, size_t n) {
    float mn = std::numeric_limits<float>::quiet_NaN();
    float mx = std::numeric_limits<float>::quiet_NaN();
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += v[i];
        if (std::isnan(v[i])) continue;
        if (std::isnan(mn) || v[i] < mn) mn = v[i];
        if (std::isnan(mx) || v[i] > mx) mx = v[i];
    }
    return {mn, mx, sum / static_cast<double>(n)};
}

// Writes both files; `fn` names the calling function in the warnings.
void write_files(const char * fn, const char * name, const std::string & file_name, const std::string & json_name,
                 const float * v, size_t n, const std::vector<int64_t> & shape, const char * stage) {
    // The folder has to exist already: nothing here creates it, and a missing one ends in the open
    // warning below.
    const std::string base = state().dir + "/" + file_name;
    const std::string raw = base + ".f32";
    FILE * f = std::fopen(raw.c_str(), "wb");
    if (!f) {
        warn("%s(\"%s\"): cannot open %s for write", fn, name, raw.c_str());
        return;
    }
    const bool ok = std::fwrite(v, sizeof(float), n, f) == n;
    // Buffered bytes may fail to reach the disk only at the close, so its result counts as much as
    // that of fwrite.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        warn("%s(\"%s\"): write failed for %s", fn, name, raw.c_str());
        return;
    }

    // The description is started only once the raw values are written and closed, so a failed raw
    // write produces no new JSON.
    const Stats st = stats_of(v, n);
    std::ostringstream j;
    j << "{\n";
    j << "  \"name\": \"" << json_name << "\",\n";
    if (stage && *stage) j << "  \"stage\": \"" << stage << "\",\n";
    j << "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) j << (i ? ", " : "") << shape[i];
    j << "],\n";
    j << "  \"dtype\": \"f32\",\n";
    j << "  \"layout\": \"row-major\",\n";
    j << "  \"min\": " << number(st.min) << ",\n";
    j << "  \"max\": " << number(st.max) << ",\n";
    j << "  \"mean\": " << number(st.mean) << ",\n";
    j << "  \"source\": { \"kind\": \"cpp\" }\n";
    j << "}\n";
    const std::string text = j.str();
    const std::string side = base + ".json";
    FILE * g = std::fopen(side.c_str(), "wb");
    if (!g) {
        warn("%s(\"%s\"): cannot open %s for write", fn, name, side.c_str());
        return;
    }
    const bool ok2 = std::fwrite(text.data(), 1, text.size(), g) == text.size();
    const bool closed2 = std::fclose(g) == 0;
    if (!ok2 || !closed2) warn("%s(\"%s\"): write failed for %s", fn, name, side.c_str());
}

}  // namespace

void init() {
    State & s = state();
    if (s.initialised) return;
    // Set before the switch is read, so an unset folder is remembered too and later calls do not
    // look again.
    s.initialised = true;
    const char * dir = switches::dump_dir.value();
    if (!dir) return;
    s.dir = dir;
    s.enabled = true;
    std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
}

bool enabled() { return state().initialised && state().enabled; }

// A push before init is dropped while its pop after init would remove some other prefix, so init
// belongs before the first push.
void push_name_prefix(const char * text) {
    if (!enabled() || !text) return;
    state().prefixes.emplace_back(text);
}

void pop_name_prefix() {
    if (!enabled() || state().prefixes.empty()) return;
    state().prefixes.pop_back();
}

// The flag has to be set before the graph is allocated, because ggml's allocator consults it when
// deciding which memory to reuse.
ggml_tensor * mark_tensor_for_dump(ggml_tensor * tensor) {
    if (enabled() && tensor) ggml_set_output(tensor);
    return tensor;
}

void dump_tensor(const char * name, const ggml_tensor * t, const char * stage) {
    if (!enabled()) return;
    if (!t) {
        warn("dump_tensor(\"%s\"): null tensor", name ? name : "(null)");
        return;
    }
    if (unsafe_name(name)) {
        warn("dump_tensor: rejecting unsafe name \"%s\"", name ? name : "");
        return;
    }
    if (t->type != GGML_TYPE_F32) {
        warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
        return;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (nbytes % sizeof(float) != 0) {
        warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
        return;
    }
    std::vector<float> host;
    try {
        host.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc &) {
        warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
        return;
    }
    // A tensor with a backend buffer may live in device memory and is fetched through the backend;
    // one with only a data pointer is copied directly.
    if (t->buffer) {
        ggml_backend_tensor_get(t, host.data(), 0, nbytes);
    } else if (t->data) {
        std::memcpy(host.data(), t->data, nbytes);
    } else {
        warn("dump_tensor(\"%s\"): null tensor", name);
        return;
    }
    // Trailing dimensions of 1 are dropped and the rest reversed: ne {80, 300, 1, 1} becomes [300,
    // 80]. The loop stops at index 0, so a single value still gets the shape [1].
    std::vector<int64_t> shape;
    int last = GGML_MAX_DIMS - 1;
    while (last > 0 && t->ne[last] == 1) --last;
    for (int i = last; i >= 0; --i) shape.push_back(t->ne[i]);
    // The prefix goes into the file name only; dump_host_f32 puts it into the JSON name as well.
    write_files("dump_tensor", name, prefixed(name), name, host.data(), host.size(), shape, stage);
}

void dump_host_f32(const char * name, const float * data, int64_t n_elem, const int64_t * shape, int32_t n_shape,
                   const char * stage) {
    if (!enabled()) return;
    if (!data || n_elem < 1) {
        warn("dump_host_f32(\"%s\"): null data or zero elements", name ? name : "(null)");
        return;
    }
    if (unsafe_name(name)) {
        warn("dump_host_f32: rejecting unsafe name \"%s\"", name ? name : "");
        return;
    }
    if (!shape || n_shape < 1) {
        warn("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    long long product = 1;
    for (int32_t i = 0; i < n_shape; ++i) {
        if (shape[i] < 1) {
            warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
            return;
        }
        // An overflow sets the product to -1. Later dimensions are at least 1 and keep it
        // negative, so it cannot equal n_elem, which is at least 1.
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) product = -1;
    }
    if (product != n_elem) {
        warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
             static_cast<long long>(n_elem));
        return;
    }
    const std::string full = prefixed(name);
    write_files("dump_host_f32", name, full, full, data, static_cast<size_t>(n_elem),
                std::vector<int64_t>(shape, shape + n_shape), stage);
}

bool dump_all_blocks_requested() { return false; }
const char * dump_sub_blocks_spec() { return nullptr; }

}  // namespace transcribe::debug
