# libFuzzer targets. libFuzzer needs clang, while the rest of the Linux build uses the default
# compiler: the fuzzers are built from the same library targets in a clang build tree of their own
# (<build>/fuzz, configured with TOVI_FUZZ, every library instrumented for coverage, ASan and
# UBSan), which the main build runs as a step; ctest runs them from the main tree.
option(TOVI_FUZZ "Build the libFuzzer targets only, with clang (the fuzz tree of a Linux build)" OFF)

if(TOVI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVI_FUZZ needs clang")
  endif()
  add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(tovi_fuzzers)
elseif(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  find_program(TOVI_CLANG_CXX NAMES clang++-14 clang++)
  find_program(TOVI_CLANG_C NAMES clang-14 clang)
  if(TOVI_CLANG_CXX AND TOVI_CLANG_C)
    include(ExternalProject)
    set(TOVI_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz)
    # The main build is the warning gate; clang's own warnings do not stop the fuzzers.
    ExternalProject_Add(tovi_fuzz_tree
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${TOVI_FUZZ_BINARY_DIR}
      CMAKE_GENERATOR ${CMAKE_GENERATOR}
      CMAKE_ARGS -DCMAKE_C_COMPILER=${TOVI_CLANG_C} -DCMAKE_CXX_COMPILER=${TOVI_CLANG_CXX}
                 -DCMAKE_BUILD_TYPE= -DTOVI_FUZZ=ON -DTOVI_WERROR=OFF -DBUILD_TESTING=ON
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tovi_fuzzers
      INSTALL_COMMAND ""
      # Its own build tool decides what is out of date.
      BUILD_ALWAYS TRUE)
  endif()
endif()

# tovi_add_fuzzer(<name> SOURCES <file>... LIBS <target>...)
# In the fuzz tree: the fuzzer <name> from its sources and the library targets it fuzzes. In the
# main tree: an imported program <name> standing for it, for add_test, when the fuzz tree exists.
function(tovi_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(TOVI_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tovi_fuzzers ${name})
  elseif(TARGET tovi_fuzz_tree)
    file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_executable(${name} IMPORTED)
    set_target_properties(${name} PROPERTIES
      IMPORTED_LOCATION ${TOVI_FUZZ_BINARY_DIR}/${folder}/${name})
  endif()
endfunction()
