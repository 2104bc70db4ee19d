// Where the parakeet encoder's time goes: builds the encoder graph of a model
// file for a window of random log-mel frames and computes it node by node on
// the CPU, adding up the time of each kind of operation. The whole graph is
// also timed in one piece, so the cost of the per-node split (thread start-up,
// barriers) shows next to the sum.
//
//   encoder_profile [--model PATH] [--window 18] [--threads 1] [--reps 2] [--top 40]
//
// Without --model the cached real-size Q8_0 file of bench_parakeet is used
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/parakeet-q8_0.gguf).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"
#include "blocks/graph_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    // Seconds of audio; main turns them into mel frames at 100 per second, so 18.0 becomes 1800.
    double window_s = 18.0;
    int threads = 1;
    // Timed passes, of which the fastest counts: the whole graph gets one extra untimed pass
    // first, the node-by-node loop does not.
    int reps = 2;
    int top = 40;
};

std::string default_model() {
    const char * cache = std::getenv("OSSLER_CACHE");
    // An OSSLER_CACHE that is set but empty counts as unset. The "/.cache/ossler" suffix belongs
    // to the HOME branch alone, so OSSLER_CACHE is taken as the complete cache folder; without
    // HOME the path starts at the current directory.
    std::string dir = cache && *cache ? cache : std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.cache/ossler";
    return dir + "/bench/parakeet-q8_0.gguf";
}

// A label for the kind of work a node does: the operation, its element
// types and, for custom operations, the output type and width.
std::string label(const ggml_tensor * t) {
    std::string s = ggml_op_desc(t);
    if (t->op == GGML_OP_CUSTOM) {
        s += std::string(" ") + ggml_type_name(t->src[0]->type) + " ne0=" + std::to_string(t->src[0]->ne[0]) + " -> " +
             ggml_type_name(t->type) + " ne0=" + std::to_string(t->ne[0]);
    } else if (t->op == GGML_OP_MUL_MAT) {
        // Both operands of a matrix product share ne[0], so it is printed once. A 1024x4096 weight
        // times a 1024x225 input reads "ne=1024,4096x225,1", the last number being the batch
        // dimension of the second operand.
        s += std::string(" ") + ggml_type_name(t->src[0]->type) + "x" + ggml_type_name(t->src[1]->type) +
             " ne=" + std::to_string(t->src[0]->ne[0]) + "," + std::to_string(t->src[0]->ne[1]) + "x" +
             std::to_string(t->src[1]->ne[1]) + "," + std::to_string(t->src[1]->ne[2]);
    } else {
        s += std::string(" ") + ggml_type_name(t->type) + " " + std::to_string(t->ne[0]) + "x" +
             std::to_string(t->ne[1]) + "x" + std::to_string(t->ne[2]) + "x" + std::to_string(t->ne[3]);
        // The second operand's shape keeps a broadcast operation apart from one between equal
        // shapes, which would otherwise share a label.
        if (t->src[1]) {
            s += " with " + std::to_string(t->src[1]->ne[0]) + "x" + std::to_string(t->src[1]->ne[1]) + "x" +
                 std::to_string(t->src[1]->ne[2]) + "x" + std::to_string(t->src[1]->ne[3]);
        }
        // A permuted or otherwise non-contiguous input can be much slower to walk than a dense one
        // of the same shape, so it gets its own row.
        if (t->src[0] && !ggml_is_contiguous(t->src[0])) s += " (strided in)";
    }
    return s;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    o.model = default_model();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given last without a value fails the i + 1 < argc test in each branch and ends in
        // the usage message.
        if (a == "--model" && i + 1 < argc) o.model = argv[++i];
        else if (a == "--window" && i + 1 < argc) o.window_s = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) o.threads = std::atoi(argv[++i]);
        else if (a == "--reps" && i + 1 < argc) o.reps = std::atoi(argv[++i]);
        else if (a == "--top" && i + 1 < argc) o.top = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: encoder_profile [--model PATH] [--window S] [--threads N] [--reps N] [--top N]\n");
            return 2;
        }
    }
    transcribe_log_set(transcribe_log_disabled, nullptr);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(o.model.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s (run bench_parakeet once to write it)\n", o.model.c_str());
        return 1;
    }
    // The cast is unchecked, so --model must name a parakeet file; another family's model would be
    // read through the wrong type.
    const auto & m = *static_cast<const transcribe::parakeet::ParakeetModel *>(model);
    const int32_t n_frames = static_cast<int32_t>(o.window_s * 100.0);

    // Room for the graph and the tensor headers alone, as the context is created with no_alloc.
    // With 24 layers that is 24 * 256 + 4096 = 10240 headers; a graph that needs more tensors per
    // layer needs a larger figure here.
    const size_t ctx_bytes = ggml_graph_overhead_custom(transcribe::parakeet::kEncoderGraphNodes, false) +
                             (static_cast<size_t>(m.hp.n_layers) * 256 + 4096) * ggml_tensor_overhead();
    ggml_init_params ip = {ctx_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    transcribe::parakeet::EncoderBuild b = transcribe::parakeet::build_encoder_graph(
        ctx, m.w, m.hp, n_frames, transcribe::blocks::KvCast::Auto, m.choices, 1, m.hp.length_mask);
    if (!b.graph) {
        std::fprintf(stderr, "encoder graph could not be built\n");
        return 1;
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, o.threads);
    // Gives the graph's tensors their memory. Inputs can be written only after this, and
    // intermediate results may share addresses once their last reader has run.
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    if (!ggml_gallocr_alloc_graph(galloc, b.graph)) {
        std::fprintf(stderr, "graph allocation failed\n");
        return 1;
    }
    std::vector<float> mel(static_cast<size_t>(ggml_nelements(b.mel_in)));
    // The fixed seed gives every start of the program the same input, so figures from two runs can
    // be compared.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (float & v : mel) v = nd(rng);
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
    std::vector<float> scratch;
    transcribe::parakeet::fill_attention_inputs(b, m.hp.d_model, scratch);
    for (const auto & c : b.pre_chunks) {
        // Masks the built graph does not use are null and skipped; the others are filled with
        // ones, since random frames fill the whole window and none of it is padding.
        for (ggml_tensor * t : {c.masks.valid_s1, c.masks.valid_s2, c.masks.valid_s3, c.masks.extent_s2, c.masks.extent_s3}) {
            if (!t) continue;
            std::vector<float> ones(static_cast<size_t>(ggml_nelements(t)), 1.0f);
            ggml_backend_tensor_set(t, ones.data(), 0, ggml_nbytes(t));
        }
    }
    for (ggml_tensor * t : {b.key_pad_mask_in, b.conv_pad_mask_in}) {
        if (!t) continue;
        // The two masks need different fill values, 0 for the key mask and 1 for the convolution
        // mask, so the tensor's identity picks the value.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), t == b.key_pad_mask_in ? 0.0f : 1.0f);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }

    const int n = ggml_graph_n_nodes(b.graph);
    double whole_best = 1e30;
    // Pass 0 is a warm-up and is not counted: with two reps the graph is computed three times.
    for (int r = 0; r < o.reps + 1; ++r) {
        const auto t0 = Clock::now();
        ggml_backend_graph_compute(cpu, b.graph);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r > 0) whole_best = std::min(whole_best, ms);
    }
    std::vector<double> best(static_cast<size_t>(n), 1e30);
    // A context just large enough for one graph of a single node; the node tensors themselves stay
    // in ctx.
    ggml_init_params one_ip = {ggml_graph_overhead_custom(1, false), nullptr, true};
    ggml_context * one_ctx = ggml_init(one_ip);
    ggml_cgraph * one = ggml_new_graph_custom(one_ctx, 1, false);
    for (int r = 0; r < o.reps; ++r) {
        // Graph order matters: each node reads what earlier nodes left in the shared buffers, and
        // a later node may already have reused that memory.
        for (int i = 0; i < n; ++i) {
            // Resets the node count, so the graph with capacity 1 can be filled again for every
            // node.
            ggml_graph_clear(one);
            // Adds the node without following its sources. ggml_build_forward_expand would pull in
            // all its ancestors and time them too.
            ggml_graph_add_node(one, ggml_graph_node(b.graph, i));
            const auto t0 = Clock::now();
            ggml_backend_graph_compute(cpu, one);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // The minimum is kept per node, so the sum below can combine timings from different
            // passes.
            best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], ms);
        }
    }
    struct Row {
        double ms = 0;
        int count = 0;
    };
    std::map<std::string, Row> rows;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        ggml_tensor * t = ggml_graph_node(b.graph, i);
        // A label seen for the first time creates a row with zero time and count.
        Row & row = rows[label(t)];
        row.ms += best[static_cast<size_t>(i)];
        row.count += 1;
        sum += best[static_cast<size_t>(i)];
    }
    std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
    // Slowest kind first, so that cutting the list at --top drops the cheapest rows.
    std::sort(sorted.begin(), sorted.end(), [](const auto & a, const auto & c) { return a.second.ms > c.second.ms; });
    std::printf("%s, %.1f s window (%d mel frames -> %d), %d threads, %d nodes\n", o.model.c_str(), o.window_s,
                n_frames, b.n_frames, o.threads, n);
    std::printf("whole graph %.1f ms; node by node %.1f ms\n", whole_best, sum);
    std::printf("%9s %6s %6s  %s\n", "ms", "%", "nodes", "operation");
    int shown = 0;
    for (const auto & [name, row] : sorted) {
        if (shown++ >= o.top) break;
        // The share is taken of the sum over all nodes, so the printed percentages add up to less
        // than 100 when --top cuts rows off.
        std::printf("%9.2f %6.1f %6d  %s\n", row.ms, 100.0 * row.ms / sum, row.count, name.c_str());
    }
    ggml_free(one_ctx);
    ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    // Freed last, because the graph was built on the model's weight tensors.
    transcribe_model_free(model);
    return 0;
}
