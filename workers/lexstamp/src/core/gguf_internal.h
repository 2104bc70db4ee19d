// Pieces shared by the plain loader (gguf_weights.cpp) and the placing
// loaders (gguf_place.cpp): file mappings, the two registries, the read
// fallback and message helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/gguf_loader.h"

namespace core_gguf::detail {

const char * who(const char * name);

// The GGUF reader over the file at `path`, opened without waiting and only
// when it is a regular file (file_open.h); `size` receives the file's size.
// Null when the file cannot be opened or read as GGUF.
gguf_context * read_gguf(const char * path, gguf_init_params params, uint64_t * size = nullptr);

inline size_t align_up(size_t x, size_t a) { return (x + a - 1) & ~(a - 1); }

// A whole-file mapping. `writable` maps private copy-on-write, else read-only shared.
struct FileMap {
    void * addr = nullptr;
    size_t size = 0;
};
bool map_file(const char * path, bool writable, FileMap & out);
void unmap(FileMap & m);
void advise_will_need(const FileMap & m);
// Touches every page (BRENVOX_GGUF_PRELOAD) and locks the mapping
// (BRENVOX_MLOCK) when those switches are on.
void preload_and_lock(const FileMap & m, const char * name);

// Registries: buffer -> mapping it was made over; buffer -> buffers freed with it.
void register_mapping(ggml_backend_buffer_t buf, void * start, size_t length);
void register_siblings(ggml_backend_buffer_t primary, const std::vector<ggml_backend_buffer_t> & siblings);
// Removes and returns the sibling list of a buffer.
std::vector<ggml_backend_buffer_t> take_siblings(ggml_backend_buffer_t primary);

// Opens the GGUF with a tensor context (no allocation); null after the
// "failed to load tensor metadata" message.
gguf_context * open_with_tensors(const char * path, const char * name, ggml_context ** ctx);

// Empties a load: releases both buffers, frees ctx, clears map and list.
void reset(WeightLoad & load);

// Copies every tensor of `order` that the file holds into its (allocated)
// tensor: from a read-only mapping (read ahead when `read_ahead`), else with
// plain reads. `bounds_label` names the path in the bounds message ("split
// mmap path", "repack path"). A failure resets `load`.
bool copy_tensors(const char * path, gguf_context * g, const std::vector<ggml_tensor *> & order, const char * name,
                  const char * bounds_label, WeightLoad & load, bool read_ahead = false);

// Plain reads of tensors from an open file into their tensors, with one
// growing staging buffer; prints the seek or short-read message and the
// "legacy loader failed" line on failure.
bool read_tensors(FILE * f, gguf_context * g, const std::vector<ggml_tensor *> & order, const char * name);

// The plain load; a null predicate loads every tensor.
bool load_weights_impl(const char * path, ggml_backend_t backend, TensorPredicate predicate, void * user,
                       const char * name, WeightLoad & load, WeightUsagePolicy policy);

// Names of the file's tensors that the back end reports it cannot run.
std::vector<std::string> unsupported_names(const char * path, ggml_backend_t backend);

}  // namespace core_gguf::detail
