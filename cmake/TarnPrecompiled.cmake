# Compiling takes most of a build's time, and much of that goes into the same library headers
# parsed again in every file: Boost.JSON and fmt everywhere, GoogleTest in the tests, Asio and
# Beast in the servers and their tests. So the libraries share one precompiled header, the
# servers' libraries another with Asio and Beast, and the test programs two more in the same
# way; test programs are optimised less (-Og) than the code they test. Loading a header costs
# by its size (the one with Asio and Beast is more than twice as large), so a file takes the
# larger one only where it reads those libraries. A target whose settings do not fit its shared
# header (other defines) parses the headers itself: GCC says so (-Winvalid-pch) and it is no
# error. GCC 12's checks of string reads and writes take some of the standard library's own
# string code for accesses out of bounds, depending on what it inlines, which a shared header
# and the tests' lower optimisation change; those checks are off where that was seen.

set(TARN_LIB_OPTIONS ${TARN_WARNINGS} -Wno-error=invalid-pch -Wno-stringop-overread)
set(TARN_TEST_OPTIONS ${TARN_LIB_OPTIONS} -Og -Wno-array-bounds -Wno-stringop-overflow)

if(TARN_FUZZ)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)  # clang's own build, made rarely
endif()

set(common_headers <expected> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <vector>)

set(asio_headers <boost/asio.hpp> <boost/beast.hpp>)

# tarn_shared_header(TARGET OPTIONS LIBS HEADERS): an object library whose precompiled header
# other targets reuse.
function(tarn_shared_header target options libs headers)
  add_library(${target} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/precompiled.cpp)
  target_compile_options(${target} PRIVATE ${options})
  target_link_libraries(${target} PRIVATE ${libs})
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

set(lib_headers <boost/json.hpp> <fmt/format.h> ${common_headers})
set(test_headers <gmock/gmock.h> <gtest/gtest.h> ${lib_headers})
tarn_shared_header(tarn_lib_pch "${TARN_LIB_OPTIONS}" "Boost::json;fmt::fmt" "${lib_headers}")
tarn_shared_header(tarn_lib_asio_pch "${TARN_LIB_OPTIONS}" "Boost::json;fmt::fmt;Boost::headers"
                   "${lib_headers};${asio_headers}")
tarn_shared_header(tarn_test_pch "${TARN_TEST_OPTIONS}" "GTest::gmock;Boost::json;fmt::fmt"
                   "${test_headers}")
tarn_shared_header(tarn_test_asio_pch "${TARN_TEST_OPTIONS}"
                   "GTest::gmock;Boost::json;fmt::fmt;Boost::headers"
                   "${test_headers};${asio_headers}")
