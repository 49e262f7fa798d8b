# Shared build rules: dependencies found once, warnings, and the package and test helpers.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(GTest REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
# Remote desktop on X11: capture, input, display modes and the viewing banner.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xtst xrandr xfixes xdamage xft xau)
find_package(benchmark QUIET)

include(GoogleTest)

# Designated initialisers that leave members at their defaults are intended, not a slip.
set(TARN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

include(TarnFuzz)
include(TarnPrecompiled)

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(TARN_PLATFORM windows)
else()
  set(TARN_PLATFORM linux)
endif()

# The compile settings of every library and program of the tree: its warnings and the shared
# precompiled header, with Asio and Beast for a library whose files mostly read them (ASIO).
# Its files compile in batches of eight, one translation unit a batch, as the test programs'
# do: the tree's headers and the templates they instantiate are compiled once a batch. So a
# file's own helpers (unnamed namespace, static) must be named apart from those of the other
# files of its target, and a file whose headers leave macros behind (X11) is set apart with
# SKIP_UNITY_BUILD_INCLUSION. NO_UNITY compiles every file on its own.
function(tarn_library_settings target)
  cmake_parse_arguments(L "ASIO;NO_UNITY" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${TARN_LIB_OPTIONS})
  if(NOT L_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC takes the files of a batch for headers, so a class whose member's type lives in its
    # file's unnamed namespace would be reported as if a header did so.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(L_ASIO)
    target_precompile_headers(${target} REUSE_FROM tarn_lib_asio_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM tarn_lib_pch)
  endif()
endfunction()

# tarn_package(NAME [DEPS target...] [TEST_DEPS target...] [TEST_ASIO] [NO_UNITY]) builds the
# library tarn_NAME from the folder's .cpp files (platform files *_linux.cpp / *_windows.cpp for
# this platform only) and, when the folder has *_test.cpp files, the test program tarn_NAME_test
# registered with CTest; TEST_ASIO as tarn_test's ASIO, NO_UNITY as tarn_library_settings'.
function(tarn_package name)
  cmake_parse_arguments(P "TEST_ASIO;NO_UNITY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(other linux windows)
    if(NOT other STREQUAL TARN_PLATFORM)
      list(FILTER srcs EXCLUDE REGEX "_${other}\\.cpp$")
      list(FILTER tests EXCLUDE REGEX "_${other}_test\\.cpp$")
    endif()
  endforeach()
  add_library(tarn_${name} ${srcs})
  target_include_directories(tarn_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  set(unity "")
  if(P_NO_UNITY)
    set(unity NO_UNITY)
  endif()
  tarn_library_settings(tarn_${name} ${unity})
  target_link_libraries(tarn_${name} PUBLIC ${P_DEPS})
  if(tests)
    set(asio "")
    if(P_TEST_ASIO)
      set(asio ASIO)
    endif()
    tarn_test(${name} SOURCES ${tests} DEPS tarn_${name} ${P_TEST_DEPS} ${asio})
  endif()
endfunction()

# tarn_test(NAME SOURCES file... [DEPS target...] [ASIO] [NO_PCH]) builds tarn_NAME_test on
# GoogleTest. ASIO for a program whose tests read Asio and Beast (directly or through the
# headers they include), so that they share those precompiled; NO_PCH for a program whose
# sources must read the libraries' headers with settings of their own (the shared header comes
# first in every file). A program's files compile in batches of eight, one translation unit a
# batch: most of a test file's time goes into the framework's and the tree's templates, which a
# batch compiles once; so names a test file keeps to itself must differ from its neighbours'
# (a shared helper goes into a *_test.h of the package), or the file is set apart with
# SKIP_UNITY_BUILD_INCLUSION.
function(tarn_test name)
  cmake_parse_arguments(T "NO_PCH;ASIO" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tarn_${name}_test ${T_SOURCES})
  target_compile_options(tarn_${name}_test PRIVATE ${TARN_TEST_OPTIONS})
  set_target_properties(tarn_${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(T_ASIO)
    target_precompile_headers(tarn_${name}_test REUSE_FROM tarn_test_asio_pch)
  elseif(NOT T_NO_PCH)
    target_precompile_headers(tarn_${name}_test REUSE_FROM tarn_test_pch)
  endif()
  target_link_libraries(tarn_${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  # A daemon that a test starts asks no IP-echo service.
  gtest_discover_tests(tarn_${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TARNEX_IP_ECHO=")
endfunction()

# tarn_program(NAME SOURCES file... [DEPS target...] [NO_UNITY]) builds a program, with the
# libraries' settings where its sources are all C++ (the shared header is C++ only).
function(tarn_program name)
  cmake_parse_arguments(G "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${G_SOURCES})
  list(FILTER G_SOURCES INCLUDE REGEX "\\.c$")
  if(G_SOURCES)
    target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  else()
    set(unity "")
    if(G_NO_UNITY)
      set(unity NO_UNITY)
    endif()
    tarn_library_settings(${name} ${unity})
    # GCC 12 takes string copies in some programs' own code for accesses out of bounds, once
    # the shared header changes what it inlines at -O2 (seen in the benchmarks).
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${G_DEPS})
endfunction()
include(TarnEmbed)
