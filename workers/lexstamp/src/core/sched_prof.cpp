/*
 * Times graph nodes by the wall clock between evaluation callbacks. compute decides whether
 * profiling is on, registers callback with a local Profile, runs the graph, unregisters the
 * callback and prints the rows; with profiling off it goes straight to the scheduler. callback
 * charges the time since the previous observation to the row picked by key_of, so the Profile
 * behind the user pointer carries the state from node to node. In sections mode the stage ends
 * must already be named through section while the graph is built, since other nodes are observed
 * just when flagged as outputs.
 */
#include "core/sched_prof.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env_switch.h"

namespace core_sched_prof {

bool sections_mode() {
    static const bool on = core_env::equals("BRENVOX_SCHED_PROFILE", "sections");
    return on;
}

void section(ggml_tensor * tensor, const char * label) {
    if (!tensor || !sections_mode()) return;
    ggml_format_name(tensor, "prof:%s", label);
}

std::string key_of(const ggml_tensor * t, bool sections) {
    char buf[256];
    if (sections) {
        // "prof:cross.k" becomes "cross.k"; an output node without the prefix keeps its full name.
        const char * name = ggml_get_name(t);
        return std::strncmp(name, "prof:", 5) == 0 ? std::string(name + 5) : std::string(name);
    }
    const ggml_op op = t->op;
    if (op == GGML_OP_CPY || op == GGML_OP_CONT || op == GGML_OP_DUP) {
        if (!t->src[0]) return ggml_op_name(op);
        std::snprintf(buf, sizeof buf, "%s %s->%s [%lldx%lldx%lld]", ggml_op_name(op), ggml_type_name(t->src[0]->type),
                      ggml_type_name(t->type), (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2]);
        return buf;
    }
    if (op == GGML_OP_MUL_MAT && t->src[0] && t->src[1]) {
        const ggml_tensor * a = t->src[0];
        const ggml_tensor * b = t->src[1];
        std::snprintf(buf, sizeof buf, "MUL_MAT %s [%lldx%lldx%lld] @ [%lldx%lldx%lld]", ggml_type_name(a->type),
                      (long long) a->ne[0], (long long) a->ne[1], (long long) a->ne[2], (long long) b->ne[0],
                      (long long) b->ne[1], (long long) b->ne[2]);
        return buf;
    }
    return ggml_op_name(op);
}

// The scheduler first calls with ask set to learn whether a node is to be observed, then again
// without it once the node is computed. Returning true from the second call lets the graph go on.
bool callback(ggml_tensor * t, bool ask, void * user) {
    auto * p = static_cast<Profile *>(user);
    if (ask) {
        if (!p->sections) return true;
        return std::strncmp(ggml_get_name(t), "prof:", 5) == 0 || (t->flags & GGML_TENSOR_FLAG_OUTPUT);
    }
    const auto now = std::chrono::steady_clock::now();
    // Nodes not observed on the way are charged to the next observed one, which is how a stage's
    // last node collects the time of its whole stage.
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - p->last).count()) / 1e6;
    p->last = now;
    Row & r = p->rows[key_of(t, p->sections)];
    r.ms += ms;
    r.count += 1;
    return true;
}

void print_report(const char * label, const Profile & profile) {
    std::vector<std::pair<std::string, Row>> rows(profile.rows.begin(), profile.rows.end());
    std::sort(rows.begin(), rows.end(), [](const auto & a, const auto & b) { return a.second.ms > b.second.ms; });
    double total = 0.0;
    for (const auto & r : rows) total += r.second.ms;
    std::fprintf(stderr, "  sched_profile[%s]: %-58s %9s %6s %6s\n", label, "op", "ms", "%", "n");
    for (const auto & [key, r] : rows)
        std::fprintf(stderr, "  sched_profile[%s]: %-58s %9.2f %5.1f%% %6lld\n", label, key.c_str(), r.ms,
                     total > 0 ? r.ms * 100.0 / total : 0.0, (long long) r.count);
    std::fprintf(stderr, "  sched_profile[%s]: total %.2f ms\n", label, total);
}

ggml_status compute(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * label, const char * switch_name) {
    const bool on = core_env::on_unless_leading_zero("BRENVOX_SCHED_PROFILE") ||
                    (switch_name && *switch_name && core_env::on_unless_leading_zero(switch_name));
    if (!on) return ggml_backend_sched_graph_compute(sched, graph);
    const char * name = label && *label ? label : "sched";
    Profile profile;
    profile.sections = sections_mode();
    profile.last = std::chrono::steady_clock::now();
    // profile lives on this stack frame, so the callback must be removed again before returning.
    ggml_backend_sched_set_eval_callback(sched, callback, &profile);
    const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    print_report(name, profile);
    return status;
}

}  // namespace core_sched_prof
