# Shared helpers for the libraries' CMakeLists.txt files.
#
# tavrino_library(NAME [DEPS dep...] [PRIVATE_DEPS dep...] [OWN_TESTS filter]
#                  [COMPILED_ALONE file...] [EXCLUDE regex])
#   Builds a static library from every .cpp below src/, exports include/ and,
#   when tests/ exists, builds NAME_tests from every .cpp below tests/ and
#   registers each GoogleTest case with CTest. Cases matching OWN_TESTS (a
#   GoogleTest filter) are left for the library to register itself.
#   COMPILED_ALONE names sources (relative to the library's folder) that are
#   left out of the batched build below: those whose file-local names clash
#   with a neighbour's, and those given compile properties of their own.
#   EXCLUDE leaves out the library's sources whose paths match the regex.

# Batched ("unity") compilation: each library and test program is compiled in
# batches of a few source files (tavrino_batches below), so the standard and project headers they
# share are parsed and instantiated once a batch instead of once a file. It
# halves the compile work of a cold build. A source whose file-local names
# clash with a neighbour's is compiled alone (COMPILED_ALONE). Turn it off with
# -DTAVRINO_BATCHED=OFF to check that every file still compiles on its own.
option(TAVRINO_BATCHED "Compile sources in batches (unity build)" ON)
# Sixteen sources a batch parse the shared headers half as often as eight and
# cut a library's compile work by about a fifth; a touched source still
# recompiles in well under a minute.
set(TAVRINO_BATCH_SIZE 16 CACHE STRING "Source files per batch in a batched build")

# Test programs' own sources are compiled with -Og: it nearly halves their
# compile time, and the suite runs as fast, since the work it checks is done
# by the libraries (compiled as always). Without contraction or fast-math the
# test code's own arithmetic gives the same values at any level.
set(TAVRINO_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation of the test programs' own sources")

# tavrino_batches(OUT NAME [MEASURED] source...): the files to compile for
# target NAME. In a batched build, every TAVRINO_BATCH_SIZE sources in turn
# (those marked to be compiled alone excepted) become one generated file that
# includes them by their path inside the library's folder. The generated files
# read the same in every checkout, so the compiler cache serves other clones
# too. MEASURED marks code whose speed matters (libraries): there a source
# with vector paths is compiled alone as well.
function(tavrino_batches out name)
  cmake_parse_arguments(ARG "MEASURED" "" "" ${ARGN})
  if(NOT TAVRINO_BATCHED)
    set(${out} ${ARG_UNPARSED_ARGUMENTS} PARENT_SCOPE)
    return()
  endif()
  set(files "")
  set(batched "")
  foreach(source IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_source_file_property(alone ${source} TAVRINO_COMPILED_ALONE)
    # A library source with vector paths (functions compiled for another
    # instruction set) is compiled alone too: inlining across a batch changes
    # how its vector code meets the portable code around it, and it ran
    # measurably slower that way. Test code is not timed, so it is batched.
    if(NOT alone AND ARG_MEASURED)
      file(STRINGS ${source} vector_paths LIMIT_COUNT 1 REGEX "__attribute__\\(\\(target|DSP_AVX2|#include <immintrin.h>")
      if(vector_paths)
        set(alone ON)
      endif()
    endif()
    if(alone)
      list(APPEND files ${source})
    else()
      file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
      list(APPEND batched ${relative})
    endif()
  endforeach()
  list(LENGTH batched count)
  set(first 0)
  set(index 0)
  while(first LESS count)
    list(SUBLIST batched ${first} ${TAVRINO_BATCH_SIZE} members)
    list(TRANSFORM members PREPEND "#include \"")
    list(TRANSFORM members APPEND "\"\n")
    list(JOIN members "" content)
    set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
    list(APPEND files ${batch_file})
    math(EXPR first "${first} + ${TAVRINO_BATCH_SIZE}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# lld links the large test programs and the application several times faster
# than the default linker, most of all with debug information.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TAVRINO_HAVE_LLD)
if(TAVRINO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

function(tavrino_library name)
  cmake_parse_arguments(ARG "" "OWN_TESTS;EXCLUDE" "DEPS;PRIVATE_DEPS;TEST_DEPS;COMPILED_ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  foreach(alone IN LISTS ARG_COMPILED_ALONE)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${alone})
      message(FATAL_ERROR "${name}: COMPILED_ALONE names a missing file: ${alone}")
    endif()
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${alone} PROPERTIES TAVRINO_COMPILED_ALONE ON)
  endforeach()
  if(sources)
    tavrino_batches(compiled ${name} MEASURED ${sources})
    add_library(${name} STATIC ${compiled})
    # The batches include their sources by their path inside this folder.
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  tavrino_tests(${name} DEPS ${name} ${ARG_TEST_DEPS} OWN_TESTS ${ARG_OWN_TESTS})
endfunction()

# tavrino_tests(NAME DEPS dep...): NAME_tests from every .cpp below tests/.
function(tavrino_tests name)
  cmake_parse_arguments(ARG "" "OWN_TESTS" "DEPS" ${ARGN})
  set(own_tests "")
  if(ARG_OWN_TESTS)
    set(own_tests ":${ARG_OWN_TESTS}")
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  # A build for the threaded hand-offs alone (ThreadSanitizer) compiles only
  # the named libraries' *threads_test.cpp files.
  if(name IN_LIST TAVRINO_THREAD_TESTS_ONLY)
    list(FILTER test_sources INCLUDE REGEX "threads_test\\.cpp$")
  endif()
  if(NOT test_sources OR NOT BUILD_TESTING)
    return()
  endif()
  tavrino_batches(compiled ${name}_tests ${test_sources})
  add_executable(${name}_tests ${compiled})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                   ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test programs keep only function names and line tables (-g1), in Debug
  # builds too: it saves about a third of a test file's compile time and
  # changes no generated code.
  target_compile_options(${name}_tests PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>
                                              $<$<CONFIG:RelWithDebInfo>:${TAVRINO_TEST_OPTIMIZE}>)
  target_compile_definitions(${name}_tests PRIVATE
    TAVRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVRINO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVRINO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # Suites named *Window drive a real window on the one shared X display
  # (pointer, focus, clicks through the X server): they run one at a time.
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Window.*${own_tests}"
    PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "*Window.*:-*SoloWindow.*"
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK display)
  # Suites named *SoloWindow click through a chain of dialogs with xdotool and
  # are timed by the window's frames: they run with no other test beside them,
  # so a loaded machine cannot starve the X server between their steps.
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "*SoloWindow.*"
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endfunction()
