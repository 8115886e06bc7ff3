# Every dependency comes from the system's packages (see scripts/bootstrap.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The wheel carries c-ares inside the module (its static archive is
# position independent; libsodium's is not, so the wheel's repair copies
# the shared one in), so that it does not need it at run time. Only the
# link changes: the objects are those of any other build.
option(VN_BUNDLE_DEPS "Link c-ares statically into the module (the wheel)" OFF)
foreach(dep CARES SODIUM)
  string(TOLOWER ${dep} lower)
  add_library(vn_${lower} INTERFACE)
  if(VN_BUNDLE_DEPS AND dep STREQUAL "CARES")
    list(GET ${dep}_LIBRARIES 0 name)
    find_library(VN_${dep}_STATIC NAMES lib${name}.a HINTS ${${dep}_LIBRARY_DIRS} REQUIRED)
    target_include_directories(vn_${lower} SYSTEM INTERFACE ${${dep}_INCLUDE_DIRS})
    target_link_libraries(vn_${lower} INTERFACE ${VN_${dep}_STATIC})
  else()
    target_link_libraries(vn_${lower} INTERFACE PkgConfig::${dep})
  endif()
endforeach()
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vn_asio INTERFACE)
target_include_directories(vn_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# g++ 12 allocates some Asio coroutine frames with the global operator new
# but frees them through Asio's aligned_delete (free()); without std
# aligned_alloc both sides use the global operators and match again.
target_compile_definitions(vn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(vn_asio INTERFACE Threads::Threads)
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
