# The HTTP client's tests serve from loopback HTTPS and HTTP servers
# (cpp-httplib with OpenSSL). The test program is defined after this file
# runs, so the link is added once the folder's targets all exist.
pkg_check_modules(OSSLER_PLATFORM_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(OSSLER_PLATFORM_HTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    CALL target_link_libraries desktop_platform_tests PRIVATE PkgConfig::OSSLER_PLATFORM_HTTPLIB)
endif()
