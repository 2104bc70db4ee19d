/*
 * Maps architecture names to operation tables and settles which roles a model may serve. One
 * generated list is expanded four times under different macros: first for the table declarations,
 * then for parallel arrays of tables, names and placeholder flags that share an index. Lookup
 * walks the fixed tables first and then the ones added at run time, which sit behind a mutex.
 * resolve_roles works from the table a model already carries.
 */
#include "core/registry.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"

// transcribe_arch_builtin.inc is written by the build: one line per
// registered name, in comparison order, TRANSCRIBE_BUILT_ARCH(name) when the
// architecture's <name>_arch.cpp exists and TRANSCRIBE_MISSING_ARCH(name)
// otherwise.

#define TRANSCRIBE_BUILT_ARCH(name)  \
    namespace transcribe::name {     \
    extern const ArchOps arch;       \
    }
// The extern line gives the table external linkage, which a const at namespace scope would
// otherwise lack. Only the name is filled in, so a lookup still finds the architecture while its
// missing hooks make resolve_roles refuse it.
#define TRANSCRIBE_MISSING_ARCH(name)                                                                   \
    namespace transcribe::placeholder {                                                                \
    extern const ArchOps name;                                                                         \
    const ArchOps name = {#name,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,      \
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};              \
    }
#include "transcribe_arch_builtin.inc"
#undef TRANSCRIBE_BUILT_ARCH
#undef TRANSCRIBE_MISSING_ARCH

namespace transcribe {
namespace {

#define TRANSCRIBE_BUILT_ARCH(name) &transcribe::name::arch,
#define TRANSCRIBE_MISSING_ARCH(name) &transcribe::placeholder::name,
const ArchOps * const k_tables[] = {
#include "transcribe_arch_builtin.inc"
};
#undef TRANSCRIBE_BUILT_ARCH
#undef TRANSCRIBE_MISSING_ARCH

#define TRANSCRIBE_BUILT_ARCH(name) #name,
#define TRANSCRIBE_MISSING_ARCH(name) #name,
const char * const k_names[] = {
#include "transcribe_arch_builtin.inc"
};
#undef TRANSCRIBE_BUILT_ARCH
#undef TRANSCRIBE_MISSING_ARCH

#define TRANSCRIBE_BUILT_ARCH(name) false,
#define TRANSCRIBE_MISSING_ARCH(name) true,
// The flag at an index belongs to the table at the same index in k_tables, which holds because
// both expand the same list.
const bool k_placeholder[] = {
#include "transcribe_arch_builtin.inc"
};
#undef TRANSCRIBE_BUILT_ARCH
#undef TRANSCRIBE_MISSING_ARCH

constexpr size_t k_count = sizeof k_tables / sizeof k_tables[0];
// Stops the build when the generated list gains or loses a name, until the count here is changed
// too.
static_assert(k_count == 21, "every registered architecture has one table");

std::mutex g_test_mutex;
// Built on the first call, so it is ready even for a table added during static initialisation.
// Callers hold g_test_mutex.
std::vector<const ArchOps *> & test_tables() {
    static std::vector<const ArchOps *> v;
    return v;
}

}  // namespace

const ArchOps * find_arch(const char * name) {
    if (!name) return nullptr;
    // No lock is needed here, as these arrays never change. A registered name wins over an added
    // table of the same name.
    for (size_t i = 0; i < k_count; ++i) {
        if (std::strcmp(k_tables[i]->name, name) == 0) return k_tables[i];
    }
    std::lock_guard<std::mutex> lock(g_test_mutex);
    for (const ArchOps * ops : test_tables()) {
        if (ops->name && std::strcmp(ops->name, name) == 0) return ops;
    }
    return nullptr;
}

const char * const * registered_arch_names(size_t * count) {
    if (count) *count = k_count;
    return k_names;
}

// Compares addresses, not names, so an added table is never a placeholder, even under a
// placeholder's name.
bool arch_is_placeholder(const ArchOps * ops) {
    for (size_t i = 0; i < k_count; ++i) {
        if (k_tables[i] == ops) return k_placeholder[i];
    }
    return false;
}

transcribe_status resolve_roles(transcribe_model * model) {
    if (!model || !model->ops) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const ArchOps * ops = model->ops;
    const bool hooks = ops->init_context && ops->run;
    // This default comes before the checks. It applies only when no role was set, so a model that
    // chose its own roles does not gain ASR.
    if (model->roles == 0 && hooks) model->roles = TRANSCRIBE_ROLE_ASR;

    const char * reason = nullptr;
    const uint32_t roles = model->roles;
    // The tests form one chain, so only the first failing one is logged. Values above 15 have a
    // bit outside the low four, for example 0x11.
    if (roles == 0) {
        reason = "serves no role";
    } else if (roles > 15) {
        reason = "sets an unknown role bit";
    } else if ((roles & TRANSCRIBE_ROLE_ASR) && !hooks) {
        reason = "sets the ASR role without init_context / run hooks";
    } else if ((roles & TRANSCRIBE_ROLE_DIARIZE) && !ops->diarize_ops) {
        reason = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & TRANSCRIBE_ROLE_LANGID) && !ops->langid_ops) {
        reason = "sets the LANGID role without a langid ops table";
    } else if ((roles & TRANSCRIBE_ROLE_VAD) && !ops->vad_ops) {
        reason = "sets the VAD role without a vad ops table";
    }
    if (!reason) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
            ops->name ? ops->name : "(unknown)", reason, roles);
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

namespace testing {

void register_arch(const ArchOps * ops) {
    // Takes the same lock as find_arch, because adding an entry can move the array while a lookup
    // is walking it.
    std::lock_guard<std::mutex> lock(g_test_mutex);
    if (!ops) {
        test_tables().clear();
        return;
    }
    test_tables().push_back(ops);
}

}  // namespace testing

}  // namespace transcribe
