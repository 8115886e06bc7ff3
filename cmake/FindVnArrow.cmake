# Arrow and Parquet C++ as the pyarrow wheel ships them: its headers and its
# shared libraries, found by asking the interpreter the build uses. No
# system Arrow is looked at, so the library the extension links is the one
# the interpreter loads.
#
# Gives the imported targets VnArrow::arrow and VnArrow::parquet and
# VN_ARROW_LIBRARY_DIR (the wheel's folder, for the run-time search path).
#
# The wheel is built with the new libstdc++ string ABI
# (_GLIBCXX_USE_CXX11_ABI=1, the default of our g++) and needs C++20
# headers from Arrow 23 on, which the project uses anyway; both are
# checked here rather than found out as link errors.
if(TARGET VnArrow::arrow)
  return()
endif()
if(NOT Python_EXECUTABLE)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
endif()
execute_process(
  COMMAND ${Python_EXECUTABLE} -c [=[
import pyarrow as pa
try:
    pa.create_library_symlinks()
except Exception:
    pass  # a read-only site folder: the versioned names are looked for below
print(pa.__version__)
print(pa.get_include())
print(pa.get_library_dirs()[0])
]=]
  OUTPUT_VARIABLE _vn_arrow_out RESULT_VARIABLE _vn_arrow_rc ERROR_VARIABLE _vn_arrow_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _vn_arrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is needed for the contract table (scripts/bootstrap.sh installs it): ${_vn_arrow_err}")
endif()
string(REPLACE "\n" ";" _vn_arrow_lines "${_vn_arrow_out}")
list(GET _vn_arrow_lines 0 VN_ARROW_VERSION)
list(GET _vn_arrow_lines 1 VN_ARROW_INCLUDE_DIR)
list(GET _vn_arrow_lines 2 VN_ARROW_LIBRARY_DIR)
string(REGEX MATCH "^[0-9]+" _vn_arrow_major "${VN_ARROW_VERSION}")
if(_vn_arrow_major LESS 23)
  message(FATAL_ERROR "pyarrow ${VN_ARROW_VERSION} is too old: 23 or later is supported")
endif()
# The major version fixes the libraries' names: a module built here for
# another interpreter (pyext, VN_EXTRA_PYTHONS) needs the same one there.
set(VN_ARROW_MAJOR ${_vn_arrow_major} CACHE INTERNAL "pyarrow's major version the build links")

foreach(_lib arrow parquet)
  find_library(VN_ARROW_${_lib}_LIBRARY NAMES ${_lib} lib${_lib}.so.${_vn_arrow_major}00
               PATHS ${VN_ARROW_LIBRARY_DIR} NO_DEFAULT_PATH REQUIRED)
endforeach()

# The string ABI: a symbol of the wheel that takes a std::string tells.
execute_process(COMMAND nm -D ${VN_ARROW_arrow_LIBRARY} OUTPUT_VARIABLE _vn_arrow_syms
                ERROR_QUIET)
if(_vn_arrow_syms AND NOT _vn_arrow_syms MATCHES "__cxx11")
  message(FATAL_ERROR "pyarrow ${VN_ARROW_VERSION} uses the old libstdc++ string ABI; "
                      "velvona is built with _GLIBCXX_USE_CXX11_ABI=1")
endif()

add_library(VnArrow::arrow SHARED IMPORTED)
set_target_properties(VnArrow::arrow PROPERTIES IMPORTED_LOCATION ${VN_ARROW_arrow_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${VN_ARROW_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS _GLIBCXX_USE_CXX11_ABI=1)
add_library(VnArrow::parquet SHARED IMPORTED)
set_target_properties(VnArrow::parquet PROPERTIES IMPORTED_LOCATION ${VN_ARROW_parquet_LIBRARY}
                      INTERFACE_LINK_LIBRARIES VnArrow::arrow)
message(STATUS "Arrow/Parquet C++ from pyarrow ${VN_ARROW_VERSION}: ${VN_ARROW_LIBRARY_DIR}")
