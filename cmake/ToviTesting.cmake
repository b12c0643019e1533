# Test set-up: GoogleTest under ctest. The Linux build uses Debian's prebuilt GoogleTest; the
# Windows build compiles it from Debian's sources with the cross toolchain, and ctest runs each
# test through Wine (the toolchain's cross-compiling emulator).
include(CTest)
include(GoogleTest)

if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
    if(NOT TARGET GTest::gmock)
      find_library(TOVI_GMOCK_LIB gmock REQUIRED)
      add_library(GTest::gmock UNKNOWN IMPORTED)
      set_target_properties(GTest::gmock PROPERTIES IMPORTED_LOCATION ${TOVI_GMOCK_LIB})
    endif()
  endif()
endif()

# The compile flags of a test program's own files: GCC's, native and Windows, and the sanitizer
# tree's clang (coroutines come with C++20 there).
function(tovi_test_compile_flags target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og> -fcoroutines)
  endif()
  # -fPIC as Qt gives its users: one set of flags for every test file. Windows code has no
  # other kind.
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# GoogleTest's and the standard library's headers, compiled once for every test program of
# every tree: parsing them was about a third of a test file's compile time. A test program
# takes the header with the flags it was made with (-Og, -fPIC, coroutines), the ones its
# own libraries would give it; a mismatch fails the build (GCC through -Winvalid-pch, clang
# on its own) rather than silently parsing the headers again.
set(TOVI_TEST_PCH OFF)
set(TOVI_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdio> <cstdlib>
  <filesystem> <fstream> <functional> <map> <memory> <optional> <string> <thread> <vector>)
if(BUILD_TESTING AND (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR TOVI_SANITIZE))
  set(TOVI_TEST_PCH ON)
  add_library(tovi_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pch_anchor.cpp)
  target_link_libraries(tovi_test_pch PRIVATE GTest::gmock GTest::gtest)
  tovi_test_compile_flags(tovi_test_pch)
  target_precompile_headers(tovi_test_pch PRIVATE ${TOVI_TEST_PCH_HEADERS})
endif()

# tovi_app_test_pch(): the application's tests add Qt's and QCoro's core headers, which every one
# of them reads; the tests of the screens (they link tovi_app_ui) add Qt Quick's and QML's. The
# project's own headers stay out: a file that reaches one of them by another path than the
# precompiled header did reads it a second time (GCC's #pragma once does not see into the
# precompiled header), and its definitions clash. Made in the application's test
# folder, where Qt's targets are seen.
set(TOVI_APP_TEST_PCH_HEADERS
  <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QGuiApplication>
  <QJsonArray> <QJsonDocument> <QJsonObject> <QObject> <QPointer> <QString> <QStringList>
  <QTemporaryDir> <QTimer> <QUrl> <QVariant> <QCoroTask> <QCoroTimer>)
function(tovi_app_test_pch)
  if(NOT TOVI_TEST_PCH)
    return()
  endif()
  add_library(tovi_app_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_link_libraries(tovi_app_test_pch PRIVATE tovi_app GTest::gmock GTest::gtest)
  tovi_test_compile_flags(tovi_app_test_pch)
  target_precompile_headers(tovi_app_test_pch PRIVATE ${TOVI_TEST_PCH_HEADERS}
                            ${TOVI_APP_TEST_PCH_HEADERS})
  add_library(tovi_app_ui_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_link_libraries(tovi_app_ui_test_pch PRIVATE tovi_app_ui GTest::gmock GTest::gtest)
  tovi_test_compile_flags(tovi_app_ui_test_pch)
  target_precompile_headers(tovi_app_ui_test_pch PRIVATE ${TOVI_TEST_PCH_HEADERS}
    ${TOVI_APP_TEST_PCH_HEADERS} <QColor> <QEventLoop> <QImage> <QQmlContext> <QQmlEngine>
    <QQuickItem> <QQuickStyle> <QQuickView> <QQuickWindow>)
endfunction()

# tovi_add_gtest(<name> [SERIAL] LABELS <label>... SOURCES <file>... LIBS <target>...
#                [TEST_FILTER <gtest filter>])
# Tests of the cross build carry the label "wine" in place of their own. SERIAL: each test runs
# with no other beside it (its waits are measured against real processes and the network).
# The test's own code is built for a quick compile (-Og): the product code it drives keeps its
# optimisation, and what a benchmark measures is never a test program's code. The sanitizer tree
# runs the unit and gui tests of the application, the host and the channels only; its other
# test programs are built on demand alone.
# TEST_FILTER: only the tests it selects become ctest tests (a benchmark of the same program
# registers itself with tovi_add_benchmark).
function(tovi_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;TEST_FILTER" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(TOVI_TEST_PCH)
    tovi_test_compile_flags(${name})
    set(pch tovi_test_pch)
    if(TARGET tovi_app_ui_test_pch AND ARG_LIBS MATCHES "(^|;)tovi_app_ui(;|$)")
      set(pch tovi_app_ui_test_pch)
    elseif(TARGET tovi_app_test_pch AND ARG_LIBS MATCHES "(^|;)tovi_app")
      set(pch tovi_app_test_pch)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${pch})
    # AUTOMOC's file of a test program mostly compiles nothing (a test includes its own moc
    # output): loading the precompiled header cost it seconds, more than parsing what it holds.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    set(labels wine)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(prefix "")
  if(TOVI_SANITIZE)
    if(NOT tovi_sanitized_folder OR ARG_SERIAL OR NOT labels MATCHES "^(unit|gui)$")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    tovi_sanitized_test_program(${name})
    list(APPEND labels sanitize)
    # Named by the part the suite runs: a discovered test keeps only its first label.
    if(name IN_LIST TOVI_SANITIZED_CI_PROGRAMS)
      set(prefix "sanitize/ci/")
    else()
      set(prefix "sanitize/")
    endif()
  endif()
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER "${ARG_TEST_FILTER}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${prefix}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL})
endfunction()

# tovi_add_private_wine_test(<name> <target> [TIMEOUT s] [DISPLAY])
# A Windows test program that changes the machine (installs a service, owns a pipe name): one
# ctest test that runs it through cmake/private_wine_prefix.sh, in a Wine prefix and wineserver
# of its own. The program gets TIMEOUT seconds; ctest waits a minute more for the prefix's set-up
# and clean-up. Run alone: beside them, tests of the shared prefix now and then died at start.
# DISPLAY: the prefix runs on a virtual X display of its own, for programs that make windows.
function(tovi_add_private_wine_test name target)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "" ${ARGN})
  if(NOT BUILD_TESTING OR NOT TOVI_WINE64)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(display)
  if(ARG_DISPLAY)
    set(display xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
  endif()
  add_test(NAME ${name}
           COMMAND ${display} bash ${PROJECT_SOURCE_DIR}/cmake/private_wine_prefix.sh ${ARG_TIMEOUT}
                   ${TOVI_WINE64} $<TARGET_FILE:${target}>)
  math(EXPR ctest_timeout "${ARG_TIMEOUT} + 60")
  set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT ${ctest_timeout} RUN_SERIAL TRUE)
endfunction()

# tovi_add_benchmark(<name> COMMAND <program> [<argument>...] [TIMEOUT s] [RUN_SERIAL]
#                    [SKIP_RETURN_CODE code])
# A benchmark that prints its figure beside the floor it is measured against: a ctest test with
# the label "benchmark", run with the rest of the suite. RUN_SERIAL runs it alone, for figures
# that parallel tests' load would distort.
function(tovi_add_benchmark name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;SKIP_RETURN_CODE" "COMMAND" ${ARGN})
  # A figure of instrumented code measures the instruments.
  if(TOVI_SANITIZE)
    list(GET ARG_COMMAND 0 program)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES TOVI_NOT_SANITIZED TRUE)
    endif()
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS benchmark TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(DEFINED ARG_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE})
  endif()
endfunction()
