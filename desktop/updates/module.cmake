# The update tests serve manifests and archives from a loopback HTTPS server
# (cpp-httplib with OpenSSL). The test program is defined after this file
# runs, so the link is added once the folder's targets all exist.
pkg_check_modules(OSSLER_UPDATES_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(OSSLER_UPDATES_HTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    CALL target_link_libraries desktop_updates_tests PRIVATE PkgConfig::OSSLER_UPDATES_HTTPLIB)
endif()
