# The release is written once, in VERSION at the top of the tree, in Python's
# form (1.5.0, 1.5.0b3, 1.5.0rc1). pyproject.toml reads the same file; this
# module turns it into
#   VN_VERSION          as written                      1.5.0b3
#   VN_VERSION_NUMBER   the numeric part, for project()  1.5.0
#   VN_VERSION_STRING   the library's own form           1.5.0-beta.3
# Included before project(), so it uses nothing that project() sets up.
set(_vn_version_file ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
file(STRINGS ${_vn_version_file} VN_VERSION LIMIT_COUNT 1)
string(STRIP "${VN_VERSION}" VN_VERSION)
if(NOT VN_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)((a|b|rc)([0-9]+))?$")
  message(FATAL_ERROR "VERSION holds '${VN_VERSION}', expected N.N.N with an "
                      "optional a<N>, b<N> or rc<N>")
endif()
set(VN_VERSION_NUMBER ${CMAKE_MATCH_1})
if(NOT "${CMAKE_MATCH_2}" STREQUAL "")
  set(_vn_pre_a alpha)
  set(_vn_pre_b beta)
  set(_vn_pre_rc rc)
  set(VN_VERSION_STRING "${CMAKE_MATCH_1}-${_vn_pre_${CMAKE_MATCH_3}}.${CMAKE_MATCH_4}")
else()
  set(VN_VERSION_STRING ${CMAKE_MATCH_1})
endif()
# A new VERSION configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vn_version_file})
