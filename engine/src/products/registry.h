// The packed weights of loaded models. A model packs the weights of its
// matrix products once at load into a PackedSet it owns; graph builders then
// find the packed form from the weight tensor they name (or any view of it
// with the same shape), so the families' graph code does not change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "products/packed_weight.h"

namespace transcribe::products {

// The environment's defaults of a load's paths (products/paths.h), read
// when they are asked for. Whether models may pack their Q8_0 weights for
// the int8 product: on unless TRANSCRIBE_NO_INT8 is set (the defaults pack
// them only where the product takes 8-bit activations, int8_range.h).
bool enabled();

// Whether models pack their F16 weights for a float product: on unless
// TRANSCRIBE_NO_BF16 is set.
bool bf16_enabled();

// The product F16 weights go through: bf16 where the processor multiplies
// bfloat16 natively, else f32 (TRANSCRIBE_F16_AS_F32 set forces f32).
Kind f16_kind();

class PackedSet {
public:
    PackedSet() = default;
    ~PackedSet();
    PackedSet(const PackedSet &) = delete;
    PackedSet & operator=(const PackedSet &) = delete;

    // Packs `w` as n rows of k values and makes it findable. False with
    // `error` when it cannot be packed.
    bool add(const ggml_tensor * w, int64_t k, int64_t n, std::string & error, Kind kind = Kind::int8);

    // Makes `packed` (the packed form of `w`) findable.
    void adopt(const ggml_tensor * w, std::unique_ptr<PackedWeight> packed);

    size_t count() const { return items_.size(); }
    size_t packed_bytes() const;

private:
    struct Item {
        const void * data = nullptr;  // the original bytes (the tensor may be freed first)
        size_t bytes = 0;
        std::unique_ptr<PackedWeight> packed;
    };
    std::vector<Item> items_;
};

// Gives the whole pages inside [data, data + bytes) back to the system. For
// the original bytes of a packed weight, which nothing reads any more: a
// packed weight always goes through the int8 product.
void release_pages(const void * data, size_t bytes);

// Whether the bytes of `w` were packed (and so may be given back), whatever
// shape `w` views them in.
bool is_packed(const ggml_tensor * w);

// Whether `t` is a custom node (ggml_custom_4d) that runs `fun`, so that
// tests can tell which product a built graph took.
bool custom_fun_is(const ggml_tensor * t, ggml_custom_op_t fun);

// The packed form of `w` when `w` (or the tensor it views, same shape) was
// packed by a live PackedSet and has k = w->ne[0] columns per row.
const PackedWeight * find(const ggml_tensor * w);

}  // namespace transcribe::products
