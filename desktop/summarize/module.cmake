# The summary tests talk to a loopback OpenAI-compatible server
# (cpp-httplib). The test program is defined after this file runs, so the
# link is added once the folder's targets all exist.
pkg_check_modules(OSSLER_SUMMARIZE_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(OSSLER_SUMMARIZE_HTTPLIB_FOUND)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    CALL target_link_libraries desktop_summarize_tests PRIVATE PkgConfig::OSSLER_SUMMARIZE_HTTPLIB)
endif()
