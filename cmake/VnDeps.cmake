# Every dependency comes from the system's packages (see scripts/bootstrap.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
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
