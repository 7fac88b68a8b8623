# Precompiled headers: the standard and third-party headers most sources include (cmake/pch.h,
# cmake/pch_test.h), compiled once per build into two holders (one for the libraries and
# programs, one adding GoogleTest for the tests) that every other target reuses. Targets whose
# flags differ from the holders' (another sanitizer set) do not call syncagent_use_pch.
# Used only with line tables (the sanitizer build, SYNCAGENT_DEBUG_INFO=lines): there the ~110-145
# MB headers cut the compile time of a cold build by about a sixth (gcc 12), while with full -g
# the ~130-170 MB headers cost about as much to load as they save.
set(SYNCAGENT_PCH OFF)
if(SYNCAGENT_SANITIZE OR SYNCAGENT_TSAN OR SYNCAGENT_DEBUG_INFO STREQUAL "lines")
  set(SYNCAGENT_PCH ON)
endif()

# The tests' own code (test sources, the support libraries and the tests' precompiled header) is
# built for compile speed: code generation is most of a test's compile time, while the code under
# test keeps the build's optimisation. -Og in the plain build (a third less compile time than -O2
# on gcc 12); -O0 under the sanitizers, which then instrument every access of the test code (a
# third less than -O1; -Og saves little there).
if(SYNCAGENT_SANITIZE OR SYNCAGENT_TSAN)
  set(SYNCAGENT_TEST_OPT -O0)
else()
  set(SYNCAGENT_TEST_OPT -Og)
endif()

# syncagent_test_code(TARGET): TARGET is test code (see SYNCAGENT_TEST_OPT).
function(syncagent_test_code target)
  target_compile_options(${target} PRIVATE ${SYNCAGENT_TEST_OPT})
endfunction()

# The holder target NAME: a library of one empty source that owns the precompiled header of
# HEADERS, built with the usage requirements of DEPS.
function(_syncagent_pch_holder name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Holds the precompiled header that other targets reuse.\n")
  endif()
  add_library(${name} STATIC ${stub})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# syncagent_use_pch(TARGET [TEST]): TARGET reuses the libraries' precompiled header, or with
# TEST the tests' one (GoogleTest and GoogleMock added).
function(syncagent_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT SYNCAGENT_PCH)
    return()
  endif()
  if(ARG_TEST)
    set(holder syncagent_pch_test)
    if(NOT TARGET ${holder})
      _syncagent_pch_holder(${holder} HEADERS ${CMAKE_SOURCE_DIR}/cmake/pch_test.h
                            DEPS Threads::Threads nlohmann_json::nlohmann_json GTest::gtest
                                 GTest::gmock)
      syncagent_test_code(${holder})
    endif()
  else()
    set(holder syncagent_pch_lib)
    if(NOT TARGET ${holder})
      _syncagent_pch_holder(${holder} HEADERS ${CMAKE_SOURCE_DIR}/cmake/pch.h
                            DEPS Threads::Threads nlohmann_json::nlohmann_json)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# syncagent_library(NAME SOURCES ... DEPS ...): one static library per src/ folder.
function(syncagent_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  syncagent_use_pch(${name})
endfunction()

# syncagent_test(NAME LABEL unit|integration|e2e SOURCES ... DEPS ... BINARIES ...): a GoogleTest
# binary whose cases are registered one by one with ctest under the given label. BINARIES names
# the executables the test starts through tests/support (drive-emulator, syncagent): they are
# built before the test.
function(syncagent_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;BINARIES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  syncagent_test_code(${name})
  syncagent_use_pch(${name} TEST)
  if(ARG_BINARIES)
    add_dependencies(${name} ${ARG_BINARIES})
  endif()
  # Tests that start servers take seconds each: they start first, so that a parallel run does
  # not end on one of them alone.
  set(cost 1)
  if(NOT ARG_LABEL STREQUAL "unit")
    set(cost 10)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${cost})
endfunction()

# syncagent_folder_library(NAME DEPS ...): the library of one src/ folder, built from every .cpp
# file in it.
function(syncagent_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  syncagent_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# syncagent_folder_tests(NAME LABEL ... DEPS ... BINARIES ...): one test binary from every
# *_test.cpp in the current folder.
function(syncagent_folder_tests name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS;EXTRA_SOURCES;BINARIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  syncagent_test(${name} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                 SOURCES ${sources} ${ARG_EXTRA_SOURCES} DEPS ${ARG_DEPS}
                 BINARIES ${ARG_BINARIES})
endfunction()
