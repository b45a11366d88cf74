# The tree's own helpers. Everything they set is set on the targets they make, so that nothing
# reaches a project that adds this one with add_subdirectory or FetchContent; their names start
# with "observed_", as CMake's functions and targets share one space with that project's.

# Warnings (errors here) and the sanitizer of the tree: on the project's own targets only, as
# private options, never in a target's usage requirements.
set(observed_warnings -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # -beta adds the lock-order (ACQUIRED_AFTER) checks.
  list(APPEND observed_warnings -Wthread-safety -Wthread-safety-beta)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports impossible overlaps inside std::string's own concatenation
  # (-Wrestrict on char_traits memcpy); the warning says nothing about our code.
  list(APPEND observed_warnings -Wno-restrict)
endif()
# SANITIZE is the tree's own setting (the Makefile's asan and tsan trees); a project that adds the
# tree decides its own flags, and its variable of that name, if any, is not ours.
if(NOT PROJECT_IS_TOP_LEVEL)
  set(observed_sanitize "")
else()
  set(observed_sanitize "${SANITIZE}")
endif()
if(observed_sanitize STREQUAL "address")
  set(observed_sanitize_compile -fsanitize=address,undefined -fno-sanitize-recover=all
                                -fno-omit-frame-pointer)
  set(observed_sanitize_link -fsanitize=address,undefined)
elseif(observed_sanitize STREQUAL "thread")
  set(observed_sanitize_compile -fsanitize=thread -fno-omit-frame-pointer)
  set(observed_sanitize_link -fsanitize=thread)
elseif(NOT observed_sanitize STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be address, thread or empty, not \"${SANITIZE}\"")
endif()

# observed_settings(<target>): the tree's warnings, its sanitizer and C++20 on one of its own
# targets.
function(observed_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${observed_warnings} ${observed_sanitize_compile})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${observed_sanitize_link})
  endif()
endfunction()

# observed_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...]): the library observed_<name>,
# exported and aliased as observed::<name>. Its headers are included as "<folder>/<file>.h":
# from the source tree while building, from include/observed under an installed prefix.
function(observed_library name)
  cmake_parse_arguments(PARSE_ARGV 1 LIB "" "" "SOURCES;PUBLIC;PRIVATE")
  add_library(observed_${name} ${LIB_SOURCES})
  add_library(observed::${name} ALIAS observed_${name})
  set_target_properties(observed_${name} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(observed_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/observed>)
  target_link_libraries(observed_${name} PUBLIC ${LIB_PUBLIC} PRIVATE ${LIB_PRIVATE})
  observed_settings(observed_${name})
endfunction()

# observed_executable(<name> <source>... [LIBRARIES ...]): one of the tree's own programs.
function(observed_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 EXE "" "" "LIBRARIES")
  add_executable(${name} ${EXE_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${EXE_LIBRARIES})
  observed_settings(${name})
endfunction()

# Every folder finds its sources by their names: observed_glob_sources(<var> <kind>) sets <var>
# to the .cc files of one kind in the calling folder. "library": all but tests, fuzz targets and
# entry points (main.cc, *_main.cc); "test": the *_test.cc of no kind below; "concurrency_test",
# "release_test", "e2e_test", "fuzz": the *_<kind>.cc.
function(observed_glob_sources out kind)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(kind STREQUAL "library")
    list(FILTER found EXCLUDE REGEX "(_test|_fuzz|_main|/main)\\.cc$")
  elseif(kind STREQUAL "test")
    list(FILTER found INCLUDE REGEX "_test\\.cc$")
    list(FILTER found EXCLUDE REGEX "_(concurrency|release|e2e)_test\\.cc$")
  else()
    list(FILTER found INCLUDE REGEX "_${kind}\\.cc$")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# observed_folder_tests(<folder> LIBRARIES ... [ENVIRONMENT ...]): the calling folder's tests, each
# kind in a binary of its own. <folder>_test holds the plain *_test.cc, each gtest a ctest named
# "<folder>.<Suite>.<test>"; <folder>_concurrency_test the *_concurrency_test.cc, one ctest of
# label "concurrency" (the ThreadSanitizer tree runs those); <folder>_release_test the
# *_release_test.cc, one ctest of label "release", only in a tree without a sanitizer and with
# jemalloc. A binary whose kind the folder has no file of is not made.
function(observed_folder_tests folder)
  cmake_parse_arguments(PARSE_ARGV 1 TESTS "" "" "LIBRARIES;ENVIRONMENT")
  observed_glob_sources(plain test)
  if(plain)
    observed_executable(${folder}_test ${plain} LIBRARIES ${TESTS_LIBRARIES} GTest::gtest_main)
    if(TESTS_ENVIRONMENT)
      gtest_discover_tests(${folder}_test TEST_PREFIX "${folder}."
                           PROPERTIES ENVIRONMENT "${TESTS_ENVIRONMENT}")
    else()
      gtest_discover_tests(${folder}_test TEST_PREFIX "${folder}.")
    endif()
  endif()
  observed_glob_sources(concurrency concurrency_test)
  if(concurrency)
    observed_executable(${folder}_concurrency_test ${concurrency}
                        LIBRARIES ${TESTS_LIBRARIES} GTest::gtest_main)
    add_test(NAME ${folder}_concurrency COMMAND ${folder}_concurrency_test)
    set_tests_properties(${folder}_concurrency PROPERTIES LABELS concurrency
                         ENVIRONMENT "${TESTS_ENVIRONMENT}")
  endif()
  observed_glob_sources(release release_test)
  if(release AND WITH_JEMALLOC AND SANITIZE STREQUAL "")
    observed_executable(${folder}_release_test ${release}
                        LIBRARIES ${TESTS_LIBRARIES} GTest::gtest_main)
    add_test(NAME ${folder}_release COMMAND ${folder}_release_test)
    set_tests_properties(${folder}_release PROPERTIES LABELS release TIMEOUT 60
                         ENVIRONMENT "${TESTS_ENVIRONMENT}")
  endif()
endfunction()

# Fuzz targets (libFuzzer; only in the clang AddressSanitizer tree, where `make test` runs each
# briefly as a ctest of label "fuzz"). observed_fuzz_target(<name> SOURCES ... [LIBRARIES ...]
# [ARGS ...]) builds <name>.cc of the calling folder with the sources it exercises compiled in,
# instrumented, so that the fuzzer is guided by their coverage; ARGS bound the brief run (the
# default: 200,000 inputs of at most 8 KiB). A seed corpus, when the folder has one, is
# corpus/<name>/; what a run finds goes to the build tree, never into the sources.
function(observed_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "" "SOURCES;LIBRARIES;ARGS")
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND SANITIZE STREQUAL "address"))
    return()
  endif()
  if(NOT FUZZ_ARGS)
    set(FUZZ_ARGS -runs=200000 -max_len=8192)
  endif()
  observed_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc ${FUZZ_SOURCES}
                      LIBRARIES ${FUZZ_LIBRARIES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus_dirs "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(found_dir ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
    file(MAKE_DIRECTORY ${found_dir})
    set(corpus_dirs ${found_dir} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${FUZZ_ARGS} -seed=1 ${corpus_dirs})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
