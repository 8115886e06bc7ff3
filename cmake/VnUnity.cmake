# Unity builds of the targets whose sources each parse the same large
# headers (asio, the core library's client, Python's): the libraries, the
# extension module and the test programs; batches of
# VN_UNITY_BATCH sources compile as one (BATCH n for a target of its own),
# so those headers are parsed and their templates instantiated once a batch
# instead of once a source. On two cores batches of 8 took a third of the
# build's time; batches of 16 take a third of what is left for the
# libraries' and the test programs' objects (the sanitizer builds' test
# programs from 926 s of CPU to about 600).
#
# A source whose file-local names clash with another's in its batch (the
# same name in two anonymous namespaces, a test fixture's helper) is left
# out and compiles alone: vn_unity(<target> SKIP <sources relative to the
# target's folder>...).
option(VN_UNITY_BUILD "Compile the libraries, the extension module and the test programs in batches" ON)
set(VN_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")

function(vn_unity target)
  if(NOT VN_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 U "" "BATCH" "SKIP")
  if(NOT U_BATCH)
    set(U_BATCH ${VN_UNITY_BATCH})
  endif()
  # Batches are made per folder, VN_UNITY_BATCH sources each in the
  # folder's order: a build that leaves a folder out (the wheel leaves out
  # the tests' hooks) has the same batches for the others, whose objects
  # then come from the compiler cache.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # An anonymous type of one source, used by a template of a shared header,
  # is warned of as if the source were a header: in a batch it is one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  set(folder "")
  set(n 0)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel IN_LIST U_SKIP)
      continue()
    endif()
    cmake_path(GET rel PARENT_PATH dir)
    if(NOT dir STREQUAL folder)
      set(folder "${dir}")
      set(n 0)
    endif()
    math(EXPR batch "${n} / ${U_BATCH}")
    math(EXPR n "${n} + 1")
    string(MAKE_C_IDENTIFIER "${dir}_${batch}" group)
    set_property(SOURCE ${abs} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
  endforeach()
endfunction()
