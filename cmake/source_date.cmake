# Run by cpack before it packs (CPACK_PROJECT_CONFIG_FILE, set in
# cmake/install.cmake). CPack dates every file and archive member of the
# package from SOURCE_DATE_EPOCH in its environment, and dates them by the
# clock without it. A value that the caller has set is kept. Otherwise it is
# set here from the source itself: the time of the last commit when the
# source folder is the top of a git work tree, else (a tree without git, such
# as an unpacked tarball) the date of the latest entry of data/changelog. The
# same source then gives the same package, wherever and whenever it is packed.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()

set(_tarnwick_source "${CPACK_TARNWICK_SOURCE_DIR}")
set(_tarnwick_epoch "")
set(_tarnwick_from "")
find_program(_tarnwick_git git NO_CACHE)
if(_tarnwick_git)
  # Only the source's own repository: a tree unpacked inside another work
  # tree must not take that one's commit.
  execute_process(COMMAND "${_tarnwick_git}" -C "${_tarnwick_source}" rev-parse --show-toplevel
    OUTPUT_VARIABLE _tarnwick_top RESULT_VARIABLE _tarnwick_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_tarnwick_rc EQUAL 0)
    file(REAL_PATH "${_tarnwick_top}" _tarnwick_top)
    file(REAL_PATH "${_tarnwick_source}" _tarnwick_real_source)
    if(_tarnwick_top STREQUAL _tarnwick_real_source)
      execute_process(COMMAND "${_tarnwick_git}" -C "${_tarnwick_source}" log -1 --format=%ct
        OUTPUT_VARIABLE _tarnwick_epoch RESULT_VARIABLE _tarnwick_rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT _tarnwick_rc EQUAL 0)
        set(_tarnwick_epoch "")
      endif()
      set(_tarnwick_from "the last commit")
    endif()
  endif()
endif()
if(NOT _tarnwick_epoch MATCHES "^[0-9]+$")
  # dpkg-parsechangelog comes with dpkg-dev, which the package needs anyway
  # (dpkg-shlibdeps).
  find_program(_tarnwick_parsechangelog dpkg-parsechangelog NO_CACHE)
  set(_tarnwick_epoch "")
  if(_tarnwick_parsechangelog)
    execute_process(
      COMMAND "${_tarnwick_parsechangelog}" -l "${_tarnwick_source}/data/changelog" -S Timestamp
      OUTPUT_VARIABLE _tarnwick_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(_tarnwick_from "data/changelog")
endif()
if(NOT _tarnwick_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The package's file dates come from SOURCE_DATE_EPOCH, which could be "
                      "read neither from git nor from data/changelog (dpkg-parsechangelog, "
                      "package dpkg-dev): install dpkg-dev, or set SOURCE_DATE_EPOCH.")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${_tarnwick_epoch}")
message(STATUS "Package dates: SOURCE_DATE_EPOCH=${_tarnwick_epoch}, from ${_tarnwick_from}")
