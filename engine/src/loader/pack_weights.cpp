#include "loader/pack_weights.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "runtime/parallel.h"
#include "cpus.h"

namespace transcribe::products {

namespace {

// The width a product reduces over: the first axis longer than one, so that
// a pointwise convolution kernel [1, in, out] packs as the [in, out] matrix
// its graph multiplies by.
int64_t reduction_width(const ggml_tensor * w) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
        if (w->ne[i] > 1) return w->ne[i];
    return 1;
}

}  // namespace

transcribe_status pack_weights(const BackendPlan & plan, const std::vector<WeightToPack> & weights,
                               const char * who, std::unique_ptr<PackedSet> & out) {
    out.reset();
    if (plan.primary_kind != BACKEND_KIND_CPU) return TRANSCRIBE_STATUS_OK;
    const bool q8 = plan.paths.int8, f16 = plan.paths.f16;
    // The float product a weight takes: f32 where it asks for exactly that,
    // else the one the plan's paths chose.
    const auto float_kind = [&](Kind asked) { return asked == Kind::f32 ? Kind::f32 : plan.paths.f16_kind; };
    std::vector<const ggml_tensor *> todo;
    std::vector<Kind> kinds;
    for (const WeightToPack & item : weights) {
        const ggml_tensor * w = item.w;
        if (!w || !packable(w)) continue;
        if (w->type == GGML_TYPE_Q8_0 && item.q8_as != Kind::int8) {
            if (f16) {
                todo.push_back(w);
                kinds.push_back(float_kind(item.q8_as));
            }
        } else if (q8 && (w->type == GGML_TYPE_Q8_0 || (w->type == GGML_TYPE_F16 && item.f16_as == Kind::int8))) {
            todo.push_back(w);
            kinds.push_back(Kind::int8);
        } else if (f16 && w->type == GGML_TYPE_F16) {
            todo.push_back(w);
            kinds.push_back(float_kind(item.f16_as));
        }
    }
    if (todo.empty()) return TRANSCRIBE_STATUS_OK;

    // A weight listed twice in one shape is packed once (the first
    // listing's product); the same bytes in another shape are packed again
    // in that shape. Weights whose bytes overlap another's keep their pages
    // until every weight is packed: given back early, they would leave the
    // other to be packed from zeros.
    std::vector<bool> shared(todo.size(), false);
    {
        std::vector<size_t> order(todo.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto begin = [&](size_t i) { return reinterpret_cast<uintptr_t>(todo[i]->data); };
        const auto end = [&](size_t i) { return begin(i) + ggml_nbytes(todo[i]); };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return begin(a) < begin(b); });
        std::vector<bool> drop(todo.size(), false);
        for (size_t j = 0; j < order.size(); ++j) {
            const size_t i = order[j];
            if (drop[i]) continue;
            for (size_t l = j + 1; l < order.size() && begin(order[l]) < end(i); ++l) {
                const size_t o = order[l];
                if (drop[o]) continue;
                if (begin(o) == begin(i) && end(o) == end(i) && reduction_width(todo[o]) == reduction_width(todo[i])) {
                    drop[o] = true;  // sorted stably: o was listed after i
                } else {
                    shared[i] = shared[o] = true;
                }
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < todo.size(); ++i) {
            if (drop[i]) continue;
            todo[kept] = todo[i];
            kinds[kept] = kinds[i];
            shared[kept] = shared[i];
            ++kept;
        }
        todo.resize(kept);
        kinds.resize(kept);
        shared.resize(kept);
    }

    // Weights are packed side by side on a few threads; each weight's
    // original pages are given back as soon as it is packed, so the
    // resident memory never holds both forms of more than a few weights.
    std::vector<std::unique_ptr<PackedWeight>> packed(todo.size());
    std::vector<std::string> errors(todo.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < todo.size();) {
            const ggml_tensor * w = todo[i];
            const Kind kind = kinds[i];
            const int64_t k = reduction_width(w);
            packed[i] = pack_weight(w, k, ggml_nelements(w) / k, kind, errors[i]);
            if (packed[i] && !shared[i]) release_pages(w->data, ggml_nbytes(w));
        }
    };
    // Threads that cannot be started leave their weights to the others.
    const auto n_threads = static_cast<size_t>(cpus::default_threads(8));
    share_on_threads(static_cast<int32_t>(std::min(n_threads, todo.size())), [&](int32_t) { work(); });
    for (size_t i = 0; i < todo.size(); ++i) {
        if (packed[i] && shared[i]) release_pages(todo[i]->data, ggml_nbytes(todo[i]));
    }
    // The packing threads' scratch rows are freed but stay resident in
    // their malloc arenas (several MiB for a large model): give them back.
    malloc_trim(0);

    auto set = std::make_unique<PackedSet>();
    for (size_t i = 0; i < todo.size(); ++i) {
        if (!packed[i]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: packing '%s' for the weight product failed (%s)", who, todo[i]->name,
                    errors[i].c_str());
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        set->adopt(todo[i], std::move(packed[i]));
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: %zu weights packed for the weight products (%.1f MiB)", who, set->count(),
            static_cast<double>(set->packed_bytes()) / (1024.0 * 1024.0));
    out = std::move(set);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::products
