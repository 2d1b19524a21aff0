# Helpers shared by every deliverable's CMakeLists.

# zeva_module_version(<target> [MAJOR m] [MINOR n] [THIRD t] [FOURTH f])
# Embeds the target's file version and build stamp as a note in the module, where
# GetVersionString finds it at run time (the stand-in for a version resource).
function(zeva_module_version target)
  cmake_parse_arguments(V "" "MAJOR;MINOR;THIRD;FOURTH" "" ${ARGN})
  foreach(f MAJOR MINOR THIRD FOURTH)
    if(NOT DEFINED V_${f})
      set(V_${f} 0)
    endif()
  endforeach()
  if(NOT DEFINED ARGN OR "${ARGN}" STREQUAL "")
    set(V_MAJOR ${PROJECT_VERSION_MAJOR})
    set(V_MINOR ${PROJECT_VERSION_MINOR})
    set(V_THIRD ${PROJECT_VERSION_PATCH})
    set(V_FOURTH ${PROJECT_VERSION_TWEAK})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/module_version.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# GCC 12 misreads the standard library's inlined copies of small vectors and strings in
# optimised test code; there these stay warnings, not errors.
function(zeva_test_compile_options target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# zeva_add_test_objects(<name> SOURCES ... [LIBS ...])
# Test code that several test programs share (fixtures, fakes), compiled once: an object
# library, whose objects go into each program that links it as the program's own sources
# would (a program names each such library it uses; they do not pass on their objects).
function(zeva_add_test_objects name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  target_link_libraries(${name} PUBLIC zeva_testsupport ${T_LIBS} GTest::gmock)
  zeva_test_compile_options(${name})
endfunction()

# zeva_add_test(<name> LABEL <unit|integration|gui> SOURCES ... [LIBS ...] [LONG] [ALONE ...])
# One GoogleTest executable; every test case becomes a ctest test with the label. LONG: its
# cases take tens of seconds each, waiting on time-outs; ctest starts them first, so that they do
# not trail the run (a clean build has no timings of earlier runs to order by). ALONE: those of
# SOURCES that compile on their own, outside the batches below (their file-local names clash
# with another file's).
function(zeva_add_test name)
  cmake_parse_arguments(T "LONG" "LABEL" "SOURCES;LIBS;ALONE" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zeva_testsupport ${T_LIBS} GTest::gmock GTest::gtest_main)
  zeva_test_compile_options(${name})
  # Most of a test file's compile time goes to the test framework's headers and templates,
  # the same in every file of a program: its files compile together in batches (a unity
  # build), which takes about half the time of compiling them one by one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZEVA_UNITY_TESTS})
  if(ZEVA_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns of a fixture in an unnamed namespace of an included file as it would of one in
    # a header (-Wsubobject-linkage), and in a batch every test file is an included one.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(T_ALONE)
    set_source_files_properties(${T_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # One variable only: gtest_discover_tests passes no more than the first of a list.
  set(env "ZEVA_NET_LOOPBACK_ONLY=1")
  if(T_LABEL STREQUAL "gui" AND ZEVA_SANITIZE AND NOT ZEVA_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/no_leak_check.cpp)
  endif()
  # The executable's name prefixes each case, so suites of two executables never collide.
  # A case takes two of ctest's slots, a LONG one one: those wait on time-outs nearly all their
  # time, so scripts/test gives ctest two slots a core, and twice as many of them run side by side
  # while the others never outnumber the cores.
  set(cost 0)
  set(slots 2)
  if(T_LONG)
    set(cost 1000)
    set(slots 1)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 COST ${cost} PROCESSORS ${slots} ENVIRONMENT "${env}")
endfunction()
