/*
 * Holds steps that come before a family reads its weights, each giving a status the loader can
 * return. init_backends leaves the whole plan with the caller and copies its primary back end into
 * the model.
 */
#include "loader/model_load.h"

#include "blocks/switches.h"
#include "core/log.h"

namespace transcribe::model_load {

transcribe_status check_mel_config(const MelConfig & mc, const char * family) {
    if (const char * problem = mel_config_problem(mc)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: frontend config unusable: %s", family, problem);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status take_meta(Loader & loader, const char * family, ggml_context *& meta) {
    // Ownership passes to the caller here; a second call on the same loader finds null and fails.
    meta = loader.take_meta();
    if (!meta) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: model file has no tensor metadata", family);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_backends(const transcribe_model_load_params * params, const char * family, BackendPlan & plan,
                                transcribe_model & m) {
    // Null params mean request 0 and no chosen device.
    const int32_t request = params ? params->backend : 0;
    transcribe_device * device = params ? params->device : nullptr;
    const transcribe_status st = load_common::init_backends(request, device, family, plan);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Nothing in m changes until the back ends have started.
    m.backend = plan.primary;
    m.backend_name = plan.primary ? ggml_backend_name(plan.primary) : "";
    m.conv_switches = blocks::read_conv_switches();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::model_load
