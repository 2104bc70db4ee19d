# Helpers shared by every folder of the build.

# Warnings for our own targets (never for ggml).
function(ossler_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OSSLER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ossler_sources(<out-var> <dir>...): every .cpp/.c below the given folders,
# leaving out tests/ folders, *_test.cpp files, fuzz/ folders and main.cpp.
function(ossler_sources out)
  set(result "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    foreach(f IN LISTS found)
      if(f MATCHES "/tests/" OR f MATCHES "_test\\.cpp$" OR f MATCHES "/fuzz/" OR f MATCHES "/main\\.cpp$")
        continue()
      endif()
      list(APPEND result "${f}")
    endforeach()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# ossler_tests(<name> LIBS <libs...> [DIRS <dirs...>] [LABELS <labels...>] [SERIAL])
# Builds one GoogleTest program from <dir>/tests/*.cpp and <dir>/*_test.cpp
# (default dir: the current source folder) and registers its cases with CTest.
function(ossler_tests name)
  cmake_parse_arguments(T "SERIAL" "" "LIBS;DIRS;LABELS;ENV" ${ARGN})
  if(NOT T_DIRS)
    set(T_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs "")
  foreach(dir IN LISTS T_DIRS)
    file(GLOB a CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
    file(GLOB b CONFIGURE_DEPENDS "${dir}/*_test.cpp")
    list(APPEND srcs ${a} ${b})
  endforeach()
  list(REMOVE_DUPLICATES srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OSSLER_TEST_BIN_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    OSSLER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSSLER_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OSSLER_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  ossler_warnings(${name})
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${props})
endfunction()

# ossler_fuzz(<name> <source> LIBS <libs...>): a libFuzzer target, built only
# with OSSLER_FUZZ=ON under clang.
function(ossler_fuzz name src)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT OSSLER_FUZZ)
    return()
  endif()
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
