# The libFuzzer build. libFuzzer needs clang, the tree builds with g++: where a clang with
# libFuzzer that can compile this code is found (Debian's clang-16 with libclang-rt-16-dev;
# libstdc++'s <expected> needs the concepts level that clang 16 implements but does not
# announce), every build also configures the same tree with that clang in the folder fuzz/ of
# the build folder, with TARN_FUZZ on, and builds its fuzz programs there. In that build the
# libraries carry the fuzzer's coverage instrumentation and AddressSanitizer, and each fuzz
# program links them like any program: no source list of its own.
#
# tarn_fuzz_program(NAME SOURCES file... DEPS target...) declares one; outside the fuzz build
# it does nothing (the replay programs beside the fuzz targets run their inputs in every build).
# Run one by hand, for example:
#   build/fuzz/internal/magic/fuzz/magic_receive_fuzz -max_total_time=60 -max_len=200 CORPUS_DIR

option(TARN_FUZZ "build the libFuzzer programs (set in the fuzz build folder)" OFF)

if(TARN_FUZZ)
  # The zero-warnings rule is kept by the g++ build; clang's other warnings do not stop this one.
  list(REMOVE_ITEM TARN_WARNINGS -Werror)
  add_compile_options(-fsanitize=fuzzer-no-link,address -D__cpp_concepts=202002L
                      -Wno-builtin-macro-redefined -Wno-macro-redefined)
  add_link_options(-fsanitize=address)
  add_custom_target(tarn_fuzzers)
endif()

function(tarn_fuzz_program name)
  if(NOT TARN_FUZZ)
    set_property(GLOBAL PROPERTY TARN_HAS_FUZZ_PROGRAMS ON)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tarn_fuzzers ${name})
endfunction()

# The fuzz build folder, from the main build once every folder is read: made where some
# folder declares a fuzz program and the clang can build it.
function(tarn_add_fuzz_build)
  get_property(wanted GLOBAL PROPERTY TARN_HAS_FUZZ_PROGRAMS)
  if(TARN_FUZZ OR NOT wanted)
    return()
  endif()
  find_program(TARN_FUZZ_CLANG NAMES clang++-18 clang++-17 clang++-16 clang++)
  if(NOT TARN_FUZZ_CLANG)
    return()
  endif()
  set(flags -std=c++2b -fsanitize=fuzzer,address -Wno-builtin-macro-redefined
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
                  RESULT_VARIABLE works OUTPUT_QUIET ERROR_QUIET)
  if(NOT works EQUAL 0)
    message(STATUS "fuzz: ${TARN_FUZZ_CLANG} cannot build the libFuzzer programs; skipped")
    return()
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
