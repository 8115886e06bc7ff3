# libFuzzer targets, built when VN_FUZZ is on (clang only).
#
#   vn_fuzz_target(<name> <source> DEPS <libs>...)
#
# makes the executable <build>/fuzz/<name> from <source> (by convention
# tests/fuzz/<name>.cpp, with its seed corpus in tests/fuzz/corpus/<name>/)
# and adds it to the target `vn_fuzz`, which scripts/fuzz.sh builds.
if(VN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VN_FUZZ needs clang: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback for every library the targets link, not only for the
  # harnesses themselves; the sanitizers come from the top-level options.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT TARGET vn_fuzz)
    add_custom_target(vn_fuzz)
  endif()
endif()

function(vn_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT VN_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vn_fuzz ${name})
endfunction()
