# Fuzz targets shared by every library.
#
# tavrino_fuzzer(NAME SOURCE file DEPS lib... CORPUS dir)
#   SOURCE defines LLVMFuzzerTestOneInput; CORPUS holds its seed files.
#   Normal build: fuzz_NAME_replay, the target with our own replay driver
#   (every seed, then a fixed set of deterministic mutations), registered
#   with CTest. Fuzz build (-DTAVRINO_FUZZ=ON, clang): fuzz_NAME with
#   libFuzzer and the address and undefined-behaviour sanitizers; the target
#   `fuzzers` builds them all and build-dir/fuzzers.txt lists them for
#   scripts/fuzz.sh.
option(TAVRINO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(TAVRINO_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
set(TAVRINO_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzzers.txt)
file(WRITE ${TAVRINO_FUZZ_MANIFEST} "")

if(TAVRINO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVRINO_FUZZ needs clang (configure with CXX=clang++-16)")
  endif()
  # Everything linked into a fuzzer is instrumented. libstdc++ 12 hides
  # std::expected from clang 16 unless __cpp_concepts says C++20 concepts.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

function(tavrino_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(TAVRINO_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers fuzz_${name})
    file(APPEND ${TAVRINO_FUZZ_MANIFEST} "${name}\t${CMAKE_BINARY_DIR}/fuzz/fuzz_${name}\t${corpus}\n")
  elseif(BUILD_TESTING)
    add_executable(fuzz_${name}_replay ${source} ${TAVRINO_FUZZ_REPLAY_MAIN})
    target_link_libraries(fuzz_${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_${name}_replay COMMAND fuzz_${name}_replay ${corpus})
    set_tests_properties(fuzz_${name}_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()
