# Embeds the built interface (web/dist) into ossler_desktop_core: a small
# generator compresses every file with brotli and writes a C++ source with a
# perfect-hash table. The step depends on the files of the build, so a new
# interface build regenerates it; without web/dist the build stops with a
# message that says how to build it.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(OSSLER_APP_ID "app.tavelle.ossler" CACHE STRING "Application identifier (names the data folder and web-view stores)")
set(OSSLER_SERVICE_HOST "https://api.tavelle.example" CACHE STRING "Service host of the update manifest address")
set(OSSLER_UPDATER_PUBKEY "" CACHE STRING "Base64 text of the minisign public key file that updates are signed with")
set(OSSLER_WEB_DIST "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH "The built interface that ossler-desktop carries")

add_executable(ossler_embed_assets ${OSSLER_MODULE_DIR}/generator/main.cpp)
target_link_libraries(ossler_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
ossler_warnings(ossler_embed_assets)

file(GLOB_RECURSE _web_dist_files CONFIGURE_DEPENDS "${OSSLER_WEB_DIST}/*")
if(NOT EXISTS "${OSSLER_WEB_DIST}/index.html")
  # Configuring still works (other targets build); building the desktop library stops here.
  set(_missing "The built interface is missing (${OSSLER_WEB_DIST}/index.html). ossler-desktop carries it: build it with 'cd web && npm ci && npm run build' (scripts/test does this), then build again.")
  message(WARNING "${_missing}")
  add_custom_target(ossler_web_dist_missing
    COMMAND ${CMAKE_COMMAND} -E echo "${_missing}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  add_dependencies(ossler_desktop_core ossler_web_dist_missing)
endif()

set(_assets_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${_assets_out}
  COMMAND ossler_embed_assets "${OSSLER_WEB_DIST}" "${_assets_out}"
  DEPENDS ossler_embed_assets ${_web_dist_files}
  COMMENT "Embedding the interface from ${OSSLER_WEB_DIST}"
  VERBATIM)
set_source_files_properties(${_assets_out} PROPERTIES GENERATED TRUE)
target_sources(ossler_desktop_core PRIVATE ${_assets_out})
target_link_libraries(ossler_desktop_core PUBLIC PkgConfig::BROTLI)
configure_file(${OSSLER_MODULE_DIR}/build_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/assets/build_settings.h @ONLY)
target_include_directories(ossler_desktop_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
