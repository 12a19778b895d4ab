# Instrumented builds. Both options instrument the whole tree, so that the
# libraries the tests and the fuzz targets link are checked as well.
#
# ZARVO_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer, any report
# ends the process (no recovery). With g++ or clang++.
# ZARVO_FUZZ: the same, plus the coverage that libFuzzer steers by; clang++
# only. fuzz/ then builds its targets.
option(ZARVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZARVO_FUZZ "Build the libFuzzer targets in fuzz/ (clang++ only)" OFF)

# libFuzzer comes with clang only; other compilers build no fuzz target.
set(ZARVO_FUZZ_TARGETS OFF)
if(ZARVO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZARVO_FUZZ_TARGETS ON)
elseif(ZARVO_FUZZ)
  message(STATUS "ZARVO_FUZZ: the fuzz targets need clang++; none is built")
endif()

if(ZARVO_SANITIZE OR ZARVO_FUZZ_TARGETS)
  set(ZARVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ZARVO_SANITIZER_FLAGS})
  add_link_options(${ZARVO_SANITIZER_FLAGS})
  # The carry-over checks its states and invariants as a Debug build does.
  add_compile_definitions(ZARVO_CHECKS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation makes g++ see uninitialised reads inside the
    # standard library's std::function and std::regex that are not there;
    # the uninstrumented builds keep the warning as an error.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(ZARVO_FUZZ_TARGETS)
  # Coverage only: the fuzzer's own main is linked into the targets alone.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
