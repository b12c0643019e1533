# The sanitizer tree: a Linux build with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (preset "sanitize", build/sanitize, TOVI_SANITIZE). It builds and runs the unit and gui tests of
# the application module, the host and the channels, and the libFuzzer targets: those need
# clang, and the libraries they fuzz are built here instrumented for coverage as well. The main
# trees build no fuzzers.
option(TOVI_SANITIZE "The sanitizer tree: clang with ASan and UBSan, its tests and the fuzzers" OFF)

if(TOVI_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVI_SANITIZE needs clang")
  endif()
  # Line tables are enough for the reports. No "function" check: clang 14 cannot emit it for
  # coroutines ("Cannot represent a difference across sections"). No recovery: the first
  # report ends the process.
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined
                      -fno-sanitize=function -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # What the tree builds: the tests it runs, their peers and the fuzzers.
  add_custom_target(tovi_sanitized)
  # The part of it the suite runs (scripts/test), its tests named sanitize/ci/...: the programs whose code
  # most often outlives its objects (the holders, the page controllers, the connection holder and
  # the channels: coroutines that resume after a wait), so that the whole CI stays within its
  # time on two cores. The rest is run by hand (docs/testing.md).
  add_custom_target(tovi_sanitized_ci)
  set(TOVI_SANITIZED_CI_PROGRAMS
      # The channel library and the application's channel client.
      tovi_channel_tests tovi_channel_call_tests app_v2ray_channel_test
      # The host's side of the channels and its bridge to the service.
      tovi_host_channel_tests tovi_host_core_tests
      # The connection holder: start, stop, cancel, the access gate, the watchdog.
      app_vpn_connection_test app_vpn_provider_test app_vpn_access_gate_test
      app_internet_watchdog_test app_temporary_key_session_test
      # The holders the screens share, and the pages' controllers over them.
      app_home_holders_test app_device_usage_provider_test app_account_providers_test
      app_home_controller_test app_power_button_controller_test app_sign_in_controller_test
      app_settings_windows_controller_test app_account_page_controller_test app_ui_services_test)
endif()

# tovi_sanitized_test_program(<target>)
# A test program of the sanitizer tree: built by it, and run through sanitized_test.sh, which
# fails the test on any report, also one of a child process the test did not look at.
function(tovi_sanitized_test_program target)
  add_dependencies(tovi_sanitized ${target})
  if(target IN_LIST TOVI_SANITIZED_CI_PROGRAMS)
    add_dependencies(tovi_sanitized_ci ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/sanitized_test.sh")
  # The programs and plain tests of the folder join at its end.
  get_property(deferred DIRECTORY PROPERTY TOVI_SANITIZED_FOLDER_END)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY TOVI_SANITIZED_FOLDER_END TRUE)
    cmake_language(DEFER CALL tovi_sanitized_folder_end)
  endif()
endfunction()

# At the end of a folder whose tests the sanitizer tree runs: its other programs (the tests'
# peers, the tests ctest starts through a script) are built too, and its plain tests carry the
# label "sanitize" like the rest. Benchmarks and tests the tree leaves out are not built.
function(tovi_sanitized_folder_end)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  # The suite's part takes only its programs and the peers they depend on, not the folder's
  # other programs (the peers of benchmarks and of tests it does not run).
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    get_target_property(left_out ${target} TOVI_NOT_SANITIZED)
    if(type STREQUAL "EXECUTABLE" AND NOT excluded AND NOT left_out)
      add_dependencies(tovi_sanitized ${target})
    endif()
  endforeach()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set(labels "")
    endif()
    list(APPEND labels sanitize)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

# Coverage for libFuzzer in <target> and the project's libraries it links, directly or not.
function(tovi_fuzz_instrument target)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(done ${target} TOVI_FUZZ_INSTRUMENTED)
  if(imported OR done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES TOVI_FUZZ_INSTRUMENTED TRUE)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    get_target_property(links ${target} LINK_LIBRARIES)
  else()
    set(links "")
  endif()
  get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(link IN LISTS links interface_links)
    if(TARGET ${link})
      tovi_fuzz_instrument(${link})
    endif()
  endforeach()
endfunction()

# tovi_add_fuzzer(<name> SOURCES <file>... LIBS <target>...)
# In the sanitizer tree: the fuzzer <name> from its sources and the library targets it fuzzes.
# Elsewhere nothing: callers add its test when the target exists.
function(tovi_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVI_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tovi_fuzz_instrument(${name})
  add_dependencies(tovi_sanitized ${name})
endfunction()
