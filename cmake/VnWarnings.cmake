# Warnings on; fatal only where asked (VN_WERROR, which the test command
# sets): a newer compiler must not break a user's install.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wno-unused-parameter;-Wno-missing-field-initializers>"
  "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra;-Wno-unused-parameter>")
# g++ 12 reports overlapping copies inside std::string's own inlined code
# at -O3 (a false positive of that release, gone in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>")
endif()
option(VN_WERROR "Make every compiler warning an error" OFF)
if(VN_WERROR)
  add_compile_options(-Werror)
endif()
