# The built-in addresses of the online service: settings of the build. The
# service address is the same host the update manifest comes from.
set(OSSLER_ACCOUNT_URL "https://app.tavelle.example" CACHE STRING "Built-in account web app address")
set(OSSLER_ROOMS_URL "https://meet.tavelle.example" CACHE STRING "Built-in meeting-room address")
set_property(SOURCE ${OSSLER_MODULE_DIR}/built_in.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  OSSLER_BUILT_IN_ACCOUNT_URL="${OSSLER_ACCOUNT_URL}"
  OSSLER_BUILT_IN_ROOMS_URL="${OSSLER_ROOMS_URL}"
  OSSLER_BUILT_IN_SERVICE_URL="${OSSLER_SERVICE_HOST}")

# The tests talk to tests/fakes/service, built before them.
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL add_dependencies desktop_deployment_tests fake-service)
