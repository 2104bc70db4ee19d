# The tests talk to tests/fakes/service, built before them.
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL add_dependencies desktop_runner_tests fake-service)
