# syncagent_library(NAME SOURCES ... DEPS ...): one static library per src/ folder.
function(syncagent_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
  if(ARG_BINARIES)
    add_dependencies(${name} ${ARG_BINARIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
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
