# The install tests fetch from a loopback HTTPS stand-in of the model host
# (tests/fakes, cpp-httplib with OpenSSL). The test program is defined after
# this file runs, so the link is added once the folder's targets all exist.
pkg_check_modules(OSSLER_PLUGINS_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(OSSLER_PLUGINS_HTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    CALL target_link_libraries desktop_plugins_tests PRIVATE PkgConfig::OSSLER_PLUGINS_HTTPLIB)
endif()
