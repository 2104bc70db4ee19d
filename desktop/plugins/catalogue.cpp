/*
 * Holds the compile-time table of plugins and the lookups over it. Macros build each file's
 * download address from the host, a repository path, a revision and the file's own path, and the
 * manifests point at the resulting file arrays through spans, so nothing is copied or allocated.
 * find_manifest scans the table by id, and known turns a miss into a localized failure. The
 * pointers and views handed out refer to static data and stay valid for the whole run.
 */
#include "plugins/catalogue.h"

#include "i18n/i18n.h"
#include "models/host.h"

namespace plugins {

namespace {

// Pins of the published plugin files: each repository's revision and each
// file's SHA-256 digest. A value of all zeros is a pin not yet set for the
// published files; such a file is never requested, and its install is
// refused with the not-pinned message.
#define OSSLER_MODEL_HOST "https://huggingface.co"
#define OSSLER_ZERO_REVISION "0000000000000000000000000000000000000000"
#define OSSLER_ZERO_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"

// The same macro feeds the file addresses and the manifest's revision field, so the revision that
// installs compare with their stamps cannot differ from the one downloaded.
#define SEPARATOR_REVISION OSSLER_ZERO_REVISION
#define SEPARATOR_URL(path) OSSLER_MODEL_HOST "/tavelle/ossler-speaker-separator/resolve/" SEPARATOR_REVISION "/" path
// `path` serves twice, as the file's relative path and as the tail of its address. It must be a
// string literal, because the address is made by joining adjacent literals.
#define SEPARATOR_FILE(path, bytes) models::PinnedFile{path, SEPARATOR_URL(path), OSSLER_ZERO_SHA256, bytes}

#define WORDS_REVISION OSSLER_ZERO_REVISION
#define WORDS_NANO_REVISION OSSLER_ZERO_REVISION

// Literal joining needs a macro and cannot use a string_view constant, so the host is spelled
// twice; the build stops here if the two drift apart.
static_assert(std::string_view(OSSLER_MODEL_HOST) == models::kModelHost);

constexpr models::PinnedFile kSeparatorFiles[] = {
    SEPARATOR_FILE("Embedding.mlmodelc/analytics/coremldata.bin", 243),
    SEPARATOR_FILE("Embedding.mlmodelc/coremldata.bin", 704),
    SEPARATOR_FILE("Embedding.mlmodelc/metadata.json", 2818),
    SEPARATOR_FILE("Embedding.mlmodelc/model.mil", 78432),
    SEPARATOR_FILE("Embedding.mlmodelc/weights/weight.bin", 13412288),
    SEPARATOR_FILE("FBank.mlmodelc/analytics/coremldata.bin", 243),
    SEPARATOR_FILE("FBank.mlmodelc/coremldata.bin", 853),
    SEPARATOR_FILE("FBank.mlmodelc/metadata.json", 3409),
    SEPARATOR_FILE("FBank.mlmodelc/model.mil", 15667),
    SEPARATOR_FILE("FBank.mlmodelc/weights/weight.bin", 1776896),
    SEPARATOR_FILE("PldaRho.mlmodelc/analytics/coremldata.bin", 243),
    SEPARATOR_FILE("PldaRho.mlmodelc/coremldata.bin", 763),
    SEPARATOR_FILE("PldaRho.mlmodelc/metadata.json", 2749),
    SEPARATOR_FILE("PldaRho.mlmodelc/model.mil", 7613),
    SEPARATOR_FILE("PldaRho.mlmodelc/weights/weight.bin", 200192),
    SEPARATOR_FILE("Segmentation.mlmodelc/analytics/coremldata.bin", 243),
    SEPARATOR_FILE("Segmentation.mlmodelc/coremldata.bin", 812),
    SEPARATOR_FILE("Segmentation.mlmodelc/metadata.json", 3410),
    SEPARATOR_FILE("Segmentation.mlmodelc/model.mil", 43063),
    SEPARATOR_FILE("Segmentation.mlmodelc/weights/weight.bin", 5959360),
    SEPARATOR_FILE("plda-parameters.json", 89416),
};

constexpr models::PinnedFile kWordsFiles[] = {
    {"cohere-transcribe-2-q8_0.gguf",
     OSSLER_MODEL_HOST "/tavelle/ossler-transcribe-2-gguf/resolve/" WORDS_REVISION "/cohere-transcribe-2-q8_0.gguf",
     OSSLER_ZERO_SHA256, 2313732064ull},
};

constexpr models::PinnedFile kWordsNanoFiles[] = {
    {"cohere-transcribe-2-nano-q8_0.gguf",
     OSSLER_MODEL_HOST "/tavelle/ossler-transcribe-2-nano-gguf/resolve/" WORDS_NANO_REVISION "/cohere-transcribe-2-nano-q8_0.gguf",
     OSSLER_ZERO_SHA256, 504498240ull},
};

// C++ has no zero-length arrays, so this holds one element and the manifests take a span of count
// 0 over it, which is an empty list.
constexpr std::string_view kNone[] = {""};
constexpr std::string_view kWordLanguages[] = {"ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"};

// Entries are filled by position: min_macos, the nested PluginInfo, then id, label, version,
// revision, files, helper and kind. A field added or moved in either struct shifts the values
// here.
const PluginManifest kCatalogue[] = {
    {15,
     {"local", std::span(kNone, 0), "none", false, "separate", std::nullopt, std::span(kNone, 0), false, 541},
     kSeparatorId, "Speaker separator", "community-1", SEPARATOR_REVISION, kSeparatorFiles, "parlsift", PluginKind::Diarizer},
    {std::nullopt,
     {"local", std::span(kNone, 0), "none", false, "one", std::nullopt, kWordLanguages, true, 3240},
     kWordsId, "Transcribe 2 (2B)", "2.0-q8_0", WORDS_REVISION, kWordsFiles, "lexstamp", PluginKind::Words},
    {std::nullopt,
     {"local", std::span(kNone, 0), "none", false, "one", std::nullopt, kWordLanguages, true, 1260},
     kWordsNanoId, "Transcribe 2 Nano", "2.0-nano-q8_0", WORDS_NANO_REVISION, kWordsNanoFiles, "lexstamp", PluginKind::Words},
};

}  // namespace

// Any kind other than Diarizer answers "words", so a new kind needs its own branch.
std::string_view kind_name(PluginKind kind) { return kind == PluginKind::Diarizer ? "diarizer" : "words"; }

commands::Json PluginInfo::to_json() const {
    commands::Json j = commands::Json::object();
    j["locality"] = locality;
    // Starts as an explicit array so that an empty span is written as [] and not as null.
    commands::Json leaves = commands::Json::array();
    for (auto s : leavesMachine) leaves.push_back(s);
    j["leavesMachine"] = std::move(leaves);
    j["retention"] = retention;
    j["streaming"] = streaming;
    j["voices"] = voices;
    // Both arms are wrapped in Json to give the conditional one common type; no limit becomes
    // null.
    j["maxVoices"] = maxVoices ? commands::Json(*maxVoices) : commands::Json(nullptr);
    commands::Json langs = commands::Json::array();
    for (auto s : languages) langs.push_back(s);
    j["languages"] = std::move(langs);
    j["wordTimes"] = wordTimes;
    j["peakRamMb"] = peakRamMb;
    return j;
}

// The sum is 64-bit: the larger words model alone has 2,313,732,064 bytes, more than a signed
// 32-bit integer holds. The separator's 21 files add up to 21,599,417.
std::uint64_t PluginManifest::bytes() const {
    std::uint64_t sum = 0;
    for (const auto & f : files) sum += f.bytes;
    return sum;
}

std::span<const PluginManifest> catalogue() { return kCatalogue; }

const PluginManifest * find_manifest(std::string_view id) {
    for (const auto & m : kCatalogue)
        if (m.id == id) return &m;
    return nullptr;
}

// A successful result holds a non-null pointer, so callers may dereference it without a further
// check.
platform::Result<const PluginManifest *> known(std::string_view id) {
    if (const auto * m = find_manifest(id)) return m;
    return platform::fail(i18n::message("native.plugins.unknown", {{"id", id}}));
}

}  // namespace plugins
