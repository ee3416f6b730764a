# The protections every build but a sanitizer build gets, and the warnings.
#
# The binary may carry cap_net_raw=p, and it parses what the X server, the
# console and the network send while that right is still permitted: a
# memory fault there must stop the process rather than run the sender's
# code. So it is built the way Debian builds its packages with
# hardening=+all, whether or not the caller exports dpkg-buildflags:
#   -fstack-protector-strong       a canary on every frame with an array
#   -D_FORTIFY_SOURCE=2            checked copies where the size is known
#                                  (needs optimisation: not in Debug)
#   -fstack-clash-protection       no jump over the stack's guard page
#   -fcf-protection                CET marks (shown only where the C
#                                  library's start files carry them too)
#   PIE, -z relro -z now           the relocations resolved at start and
#                                  then read-only, at a random address
# The caller's CPPFLAGS, CXXFLAGS and LDFLAGS come after these, so that
# where they differ the caller's word wins (CMakeLists.txt puts CPPFLAGS in
# front of CXXFLAGS; CMake itself never reads CPPFLAGS). A fortification
# level of the caller's or of the compiler's own stays (below).
#
# A sanitizer build goes without: the sanitizers check memory themselves,
# and fortified functions bypass their checks. The fuzz targets undo the
# fortification for the same reason (fuzz/CMakeLists.txt).
#
# The static library's objects go into executables alone, so they are
# compiled as an executable's (-fPIE), not as a shared library's (-fPIC,
# which would reach every global through the GOT); CMake still compiles the
# test programs' preloaded modules with -fPIC, which comes later and wins.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

if(TARNWICK_SANITIZE STREQUAL "")
  set(_tarnwick_protect "")
  foreach(_flag -fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "TARNWICK_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      list(APPEND _tarnwick_protect ${_flag})
    endif()
  endforeach()
  set(_tarnwick_link "")
  foreach(_flag -pie -Wl,-z,relro -Wl,-z,now)
    string(MAKE_C_IDENTIFIER "TARNWICK_LINKS${_flag}" _var)
    check_linker_flag(CXX ${_flag} ${_var})
    if(${_var})
      string(APPEND _tarnwick_link " ${_flag}")
    endif()
  endforeach()
  list(JOIN _tarnwick_protect " " _tarnwick_protect)
  set(CMAKE_CXX_FLAGS "${_tarnwick_protect} ${CMAKE_CXX_FLAGS}")
  set(CMAKE_EXE_LINKER_FLAGS "${_tarnwick_link} ${CMAKE_EXE_LINKER_FLAGS}")

  # Where the caller chooses a fortification level, it stays the caller's:
  # in CMAKE_CXX_FLAGS (and so in CPPFLAGS or CXXFLAGS), in the flags of one
  # build type (CMAKE_CXX_FLAGS_<CONFIG>: that type keeps its own), or as
  # the compiler's own default where it optimises (Ubuntu's GCC defines
  # level 3 there). Otherwise level 2 where the build optimises: the build
  # types that do, or flags of the caller's own with -O1 and up.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ARG1} -O2 -dM -E -x c++ /dev/null
    OUTPUT_VARIABLE _tarnwick_builtin ERROR_QUIET)
  if(NOT "${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE" AND
     NOT "${_tarnwick_builtin}" MATCHES "#define _FORTIFY_SOURCE ")
    set(_tarnwick_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    if("${CMAKE_CXX_FLAGS}" MATCHES "(^| )-O([1-9s]|fast)")
      set(_tarnwick_optimised "$<NOT:$<CONFIG:Debug>>")
    endif()
    set(_tarnwick_chosen "")
    foreach(_config Debug Release RelWithDebInfo MinSizeRel ${CMAKE_CONFIGURATION_TYPES} ${CMAKE_BUILD_TYPE})
      string(TOUPPER "${_config}" _upper)
      if("${CMAKE_CXX_FLAGS_${_upper}}" MATCHES "_FORTIFY_SOURCE")
        list(APPEND _tarnwick_chosen "${_config}")
      endif()
    endforeach()
    if(_tarnwick_chosen)
      list(REMOVE_DUPLICATES _tarnwick_chosen)
      list(JOIN _tarnwick_chosen "," _tarnwick_chosen)
      set(_tarnwick_optimised "$<AND:${_tarnwick_optimised},$<NOT:$<CONFIG:${_tarnwick_chosen}>>>")
    endif()
    add_compile_options("$<${_tarnwick_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endif()

# The product's own code: every warning of these, an error in a build with
# the tests, so that the count stays at zero; a user's build keeps them
# warnings, so that a newer compiler never breaks it. Headers of SDL,
# libpcap, libcap and X11 come in as system headers and are not judged.
set(TARNWICK_WARNINGS -Wall -Wextra -Wconversion -Wshadow -Wformat=2)
if(TARNWICK_TESTS)
  list(APPEND TARNWICK_WARNINGS -Werror)
endif()
