# The fuzz targets. Every parser that takes outside input has one: a source that defines
# LLVMFuzzerTestOneInput and calls the real code, and a seed corpus beside it (corpus/NAME:
# well-formed inputs and every input that once crashed). Two kinds of program are made of it:
#
# - Every build makes the replay program tarn_NAME_fuzz_replay, the target with a plain main
#   (fuzz_replay_main.cpp, or one of the target's own), and the test fuzz.NAME, which replays
#   the corpus, subfolders included (fuzz_inputs.h): a crash that comes back fails the
#   ordinary tests, no fuzzing build needed.
# - The libFuzzer programs need clang, the tree builds with g++. They are built only when
#   asked for, with -DTARN_FUZZERS=ON: the build then also configures the same tree with a
#   clang that has libFuzzer (Debian's clang-16 with libclang-rt-16-dev, or the one that
#   TARN_FUZZ_CLANG names; libstdc++'s <expected> needs the concepts level that clang 16
#   implements but does not announce) in the folder fuzz/ of the build folder, with TARN_FUZZ
#   on, and builds the fuzz programs there. In that build the libraries carry the fuzzer's
#   coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz
#   program links them like any program: no source list of its own.
#
# tarn_fuzz_program(NAME_fuzz SOURCES file... DEPS target... [REPLAY file] [REPLAY_ARGS arg...])
# declares one. REPLAY replaces the plain main; REPLAY_ARGS replace the corpus as the test's
# arguments. Run one by hand, for example:
#   build/fuzz/internal/magic/fuzz/magic_receive_fuzz -max_total_time=60 -max_len=200 CORPUS_DIR

option(TARN_FUZZERS "also build the libFuzzer programs, with clang, in the build folder's fuzz/" OFF)
option(TARN_FUZZ "build the libFuzzer programs (set in the fuzz build folder)" OFF)
set(TARN_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
if(NOT TARN_FUZZ)
  # The plain main, compiled once for every replay program that takes it.
  add_library(tarn_fuzz_replay_main OBJECT ${TARN_FUZZ_REPLAY_MAIN})
  target_include_directories(tarn_fuzz_replay_main PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(tarn_fuzz_replay_main PRIVATE ${TARN_WARNINGS})
endif()

if(TARN_FUZZ)
  # The zero-warnings rule is kept by the g++ build; clang's other warnings do not stop this one.
  list(REMOVE_ITEM TARN_WARNINGS -Werror)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(tarn_fuzzers)
endif()

function(tarn_fuzz_program name)
  cmake_parse_arguments(F "" "REPLAY" "SOURCES;DEPS;REPLAY_ARGS" ${ARGN})
  if(TARN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tarn_fuzzers ${name})
    return()
  endif()
  string(REGEX REPLACE "_fuzz$" "" short ${name})
  if(NOT F_REPLAY)
    set(F_REPLAY $<TARGET_OBJECTS:tarn_fuzz_replay_main>)
  endif()
  if(NOT F_REPLAY_ARGS)
    set(F_REPLAY_ARGS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${short})
  endif()
  add_executable(tarn_${name}_replay ${F_SOURCES} ${F_REPLAY})
  target_include_directories(tarn_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
  tarn_library_settings(tarn_${name}_replay)
  target_link_libraries(tarn_${name}_replay PRIVATE ${F_DEPS})
  add_test(NAME fuzz.${short} COMMAND tarn_${name}_replay ${F_REPLAY_ARGS})
  set_property(GLOBAL PROPERTY TARN_HAS_FUZZ_PROGRAMS ON)
endfunction()

# The fuzz build folder, from the main build once every folder is read: made when asked for
# and some folder declares a fuzz program.
function(tarn_add_fuzz_build)
  get_property(wanted GLOBAL PROPERTY TARN_HAS_FUZZ_PROGRAMS)
  if(TARN_FUZZ OR NOT TARN_FUZZERS OR NOT wanted)
    return()
  endif()
  find_program(TARN_FUZZ_CLANG NAMES clang++-18 clang++-17 clang++-16 clang++
               DOC "the clang++ that builds the libFuzzer programs")
  if(NOT TARN_FUZZ_CLANG)
    message(FATAL_ERROR "TARN_FUZZERS: no clang++ found; install clang-16 and "
                        "libclang-rt-16-dev, or name one with -DTARN_FUZZ_CLANG=PATH")
  endif()
  set(flags -std=c++2b -fsanitize=fuzzer,address,undefined -Wno-builtin-macro-redefined
      -Wno-macro-redefined -D__cpp_concepts=202002L)
  # Older clangs link a fuzzer but cannot destroy the code base's Result<void> (an expected<void,
  # E> whose E has a destructor); the check program does both.
  set(check ${CMAKE_BINARY_DIR}/fuzz_check.cpp)
  file(WRITE ${check} [=[
#include <expected>
#include <string>
struct Error { std::string text; };
std::expected<void, Error> Done() { return {}; }
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long n) {
  std::expected<unsigned long, Error> e = n;
  (void)Done();
  return int(*e) * 0;
}
]=])
  execute_process(COMMAND ${TARN_FUZZ_CLANG} ${flags} ${check} -o ${check}.out
                  RESULT_VARIABLE works OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT works EQUAL 0)
    message(FATAL_ERROR "TARN_FUZZERS: ${TARN_FUZZ_CLANG} cannot build the libFuzzer programs "
                        "(libclang-rt-16-dev missing, or a clang older than 16):\n${why}")
  endif()
  message(STATUS "fuzz: the libFuzzer programs are built with ${TARN_FUZZ_CLANG} in fuzz/")

  string(REPLACE ";" "|" only "${TARN_ONLY}")
  string(REGEX REPLACE "clang\\+\\+([^/]*)$" "clang\\1" clang_c ${TARN_FUZZ_CLANG})
  include(ExternalProject)
  ExternalProject_Add(tarn_fuzz_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DTARN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g"
               "-DCMAKE_C_FLAGS_DEBUG=-O1 -g"
               -DCMAKE_CXX_COMPILER=${TARN_FUZZ_CLANG} -DCMAKE_C_COMPILER=${clang_c}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
               -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
               -DTARN_ONLY=${only}
    LIST_SEPARATOR |
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarn_fuzzers
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    TEST_COMMAND "")
endfunction()
