// The compiled-in catalogue texts, generated at build time from the JSON
// files beside this header (see module.cmake).
#pragma once

namespace i18n {

struct CatalogSource {
    const char * tag;   // "en", "de", "de-x-sie"
    const char * json;  // the catalogue file's text
};

extern const CatalogSource kCatalogSources[3];

}  // namespace i18n
