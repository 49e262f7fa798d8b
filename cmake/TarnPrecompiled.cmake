# Compiling takes most of a build's time, and much of that goes into the same library headers
# parsed again in every file: Boost.JSON and fmt everywhere, GoogleTest, Asio and Beast in the
# tests. So the libraries share one precompiled header and the test programs another, and test
# programs are optimised less than the code they test. A target whose settings do not fit its
# shared header (other defines) parses the headers itself: GCC says so (-Winvalid-pch) and it
# is no error. GCC 12's checks of string reads and writes take some of the standard library's
# own string code for accesses out of bounds, depending on what it inlines, which a shared
# header and -O1 change; those checks are off where that was seen.

set(TARN_LIB_OPTIONS ${TARN_WARNINGS} -Wno-error=invalid-pch -Wno-stringop-overread)
set(TARN_TEST_OPTIONS ${TARN_LIB_OPTIONS} -O1 -Wno-array-bounds -Wno-stringop-overflow)

if(TARN_FUZZ)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)  # clang's own build, made rarely
endif()

set(common_headers <expected> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <vector>)

add_library(tarn_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
target_compile_options(tarn_lib_pch PRIVATE ${TARN_LIB_OPTIONS})
target_link_libraries(tarn_lib_pch PRIVATE Boost::json fmt::fmt)
target_precompile_headers(tarn_lib_pch PRIVATE <boost/json.hpp> <fmt/format.h> ${common_headers})

add_library(tarn_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
target_compile_options(tarn_test_pch PRIVATE ${TARN_TEST_OPTIONS})
target_link_libraries(tarn_test_pch PRIVATE GTest::gmock Boost::json fmt::fmt Boost::headers)
target_precompile_headers(tarn_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> <boost/json.hpp>
                          <fmt/format.h> <boost/asio.hpp> <boost/beast.hpp> ${common_headers})
