// Packing of each decoder layer's gate and up projections into one matrix, so
// a layer runs one product for both. Placed over the loaded weights when they
// already lie one after the other, copied otherwise.
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"

namespace transcribe::causal_lm {


// Releases the copy buffer and then the context that holds the packed tensors' headers, so the
// tensors handed out through `out` are gone after this call. Aliased tensors have their data in
// the weights' own buffer, which is not held here and stays as it is.
void PackedGateUpHandles::free() {
    safe_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
}

namespace {

// `kReasonCount` serves twice: as the size of the per-reason tables and as the answer "nothing
// forbids it". A new reason must therefore go before it.
enum Reason { kDisabled, kBuffers, kView, kContiguous, kAdjacent, kSplit, kPadded, kReasonCount };

// Indexed by `Reason`, so the texts must stay in the order of the enumerators.
const char * const kReasonText[kReasonCount] = {
    "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS", "gate/up in different buffers", "gate/up is a view",
    "gate/up not contiguous", "up does not follow gate", "mapping split into several views",
    "padded tensor storage",
};

// The first reason that forbids placing `packed` over gate and up, or kReasonCount.
Reason alias_blocker(const GateUpEntry & e, const ggml_tensor * packed, bool disabled) {
    // The tests run in order and the first hit is the one counted in the log. The buffer test must
    // stay ahead of the later ones, which use `e.gate->buffer` without a null check.
    if (disabled) return kDisabled;
    if (!e.gate->buffer || e.gate->buffer != e.up->buffer) return kBuffers;
    if (e.gate->view_src || e.up->view_src) return kView;
    if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return kContiguous;
    // The packed matrix has no gap between its halves, so up must start on the byte after gate. A
    // gate of 1000 bytes at offset 0 needs up at 1000; if alignment moved up to 1024, the pair is
    // copied.
    if ((const char *) e.up->data != (const char *) e.gate->data + ggml_nbytes(e.gate)) return kAdjacent;
    ggml_backend_buffer_t buf = e.gate->buffer;
    const size_t max = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buf));
    // SIZE_MAX means the buffer type has no limit. With a finite one, the buffer plus 16384 bytes
    // must fit under it, or a tensor laid over both weights might span two mappings: with a limit
    // of 1000000, a buffer of 990000 gives 1006384 and is refused.
    if (max != SIZE_MAX && max < ggml_backend_buffer_get_size(buf) + 16384) return kSplit;
    // A backend may reserve more bytes for a tensor than its data takes. Over existing weights
    // that surplus would reach past the end of up, into whatever follows.
    if (ggml_backend_buffer_get_alloc_size(buf, packed) != ggml_nbytes(packed)) return kPadded;
    return kReasonCount;
}

}  // namespace

namespace {

transcribe_status pack_all(ggml_backend_t backend, int32_t d, int32_t ff, GateUpEntry * entries, size_t n_entries,
             PackedGateUpHandles & handles, const char * name, GateUpPlacement placement);

}  // namespace

// Wraps `pack_all`, which may return from the middle of its work, and does the cleanup for all its
// error paths in one place. `handles` should come in empty: a new context overwrites the old
// pointer, and a failure frees whatever the handles hold.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t d, int32_t ff, GateUpEntry * entries, size_t n_entries,
                 PackedGateUpHandles & handles, const char * log_name, GateUpPlacement placement) {
    const char * name = log_name ? log_name : "causal_lm";
    const transcribe_status status = pack_all(backend, d, ff, entries, n_entries, handles, name, placement);
    if (status != TRANSCRIBE_STATUS_OK && entries) {
        // A failed packing leaves no half-made handles behind.
        for (size_t i = 0; i < n_entries; ++i)
            if (entries[i].out) *entries[i].out = nullptr;
        handles.free();
    }
    return status;
}

namespace {

// Works in three passes: declare and check one packed tensor per entry, alias those that can be,
// then allocate and copy the rest. The order matters, because the allocation gives storage to each
// tensor of the context that has none yet.
transcribe_status pack_all(ggml_backend_t backend, int32_t d, int32_t ff, GateUpEntry * entries, size_t n_entries,
             PackedGateUpHandles & handles, const char * name, GateUpPlacement placement) {
    if (!backend || d <= 0 || ff <= 0 || !entries || n_entries == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, d, ff, n_entries);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The last field is `no_alloc`: the context holds tensor headers only, and their data pointers
    // stay null until a later pass places them.
    ggml_init_params ip = {1024 + ggml_tensor_overhead() * n_entries, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Handed over before the first check of an entry, so that the early returns below leave the
    // context where `pack_gate_up` can free it.
    handles.ctx = ctx;

    std::vector<ggml_tensor *> packed(n_entries, nullptr);
    for (size_t i = 0; i < n_entries; ++i) {
        const GateUpEntry & e = entries[i];
        if (!e.gate || !e.up || !e.out) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (e.gate->type != e.up->type) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                (int) e.gate->type, (int) e.up->type);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Rows 0 to ff - 1 are gate's and rows ff to 2 ff - 1 are up's. The cast widens ff before
        // it is doubled.
        ggml_tensor * t = ggml_new_tensor_2d(ctx, e.gate->type, d, 2 * (int64_t) ff);
        if (!t) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Catches weights whose size does not agree with d and ff. For F32 with d = 4 and ff = 8
        // the packed tensor takes 256 bytes, so gate and up must add up to 256. Only the sum is
        // compared, not the two shapes.
        if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i, ggml_nbytes(t),
                ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_format_name(t, "%s.gate_up.%zu", name, i);
        packed[i] = t;
        *e.out = t;
    }

    const bool disabled = placement == GateUpPlacement::Copy;
    size_t counts[kReasonCount] = {};
    size_t aliased = 0, aliased_bytes = 0;
    std::vector<size_t> to_copy;
    for (size_t i = 0; i < n_entries; ++i) {
        const GateUpEntry & e = entries[i];
        const Reason r = alias_blocker(e, packed[i], disabled);
        if (r != kReasonCount) {
            ++counts[r];
            to_copy.push_back(i);
            continue;
        }
        // Sets the tensor's buffer and address without moving a byte. The loaded weights must
        // therefore outlive the packed tensor.
        if (ggml_backend_tensor_alloc(e.gate->buffer, packed[i], e.gate->data) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    if (!to_copy.empty()) {
        // Only the tensors still without storage go into the new buffer.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        if (!buf) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // Stored before the copying starts, since from here on `handles` owns the buffer.
        handles.buffer = buf;
        std::vector<char> host;
        for (size_t i : to_copy) {
            const GateUpEntry & e = entries[i];
            const size_t g = ggml_nbytes(e.gate), u = ggml_nbytes(e.up);
            // The bytes pass through host memory, so the weights and the new buffer may lie on
            // different devices. One buffer, as large as the bigger half, serves both transfers.
            host.resize(std::max(g, u));
            ggml_backend_tensor_get(e.gate, host.data(), 0, g);
            ggml_backend_tensor_set(packed[i], host.data(), 0, g);
            ggml_backend_tensor_get(e.up, host.data(), 0, u);
            // Written at offset g, directly behind gate's bytes, which gives the same layout as an
            // aliased pair.
            ggml_backend_tensor_set(packed[i], host.data(), g, u);
        }
    }

    std::string reasons;
    for (int r = 0; r < kReasonCount; ++r) {
        if (!counts[r]) continue;
        if (!reasons.empty()) reasons += ", ";
        reasons += std::string(kReasonText[r]) + " x" + std::to_string(counts[r]);
    }
    if (aliased == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: gate+up packed by copying (%zu blocks; %s)", name, n_entries, reasons.c_str());
    } else {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, aliased,
            n_entries, aliased_bytes / 1048576.0, to_copy.empty() ? "" : "; copied ", reasons.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

}  // namespace transcribe::causal_lm
