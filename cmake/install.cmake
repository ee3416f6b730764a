# Installation rules and the Debian package.
#
#   bin/tarnwick                         the program
#   share/tarnwick/veskal-256.bmp        its window icon
#   share/applications/tarnwick.desktop  starts it in a terminal, working
#                                        directory share/tarnwick
#   share/man/man1/tarnwick.1.gz         the manual page (tarnwick.1 if
#                                        there is no gzip)
#
# `cmake --install BUILD --prefix P` installs under P; `cpack` in the build
# folder makes a .deb of the same files under /usr.
include(GNUInstallDirs)

option(TARNWICK_SETCAP
  "On install, give the binary cap_net_raw,cap_net_admin so that it captures without root (needs setcap, package libcap2-bin)"
  OFF)
set(TARNWICK_MAINTAINER "Tarnwick maintainers <maintainers@tarnwick.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(TARNWICK_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnwick)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/veskal-256.bmp DESTINATION ${TARNWICK_DATADIR})

# Manual pages are kept compressed, as Debian's man-db expects; gzip -n keeps
# the name and time stamp out, so the same page always gives the same file.
find_program(TARNWICK_GZIP gzip)
if(TARNWICK_GZIP)
  install(CODE "
    set(_tarnwick_page [[${CMAKE_CURRENT_SOURCE_DIR}/data/tarnwick.1]])
    set(_tarnwick_page_gz [[${CMAKE_CURRENT_BINARY_DIR}/tarnwick.1.gz]])
    if(\"\${_tarnwick_page}\" IS_NEWER_THAN \"\${_tarnwick_page_gz}\")
      execute_process(COMMAND [[${TARNWICK_GZIP}]] -9 -n -c \"\${_tarnwick_page}\"
        OUTPUT_FILE \"\${_tarnwick_page_gz}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnwick.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES data/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The desktop entry names the installed binary and the icon's folder, so it is
# written at install time, when the final prefix is known: the one given to
# `cmake --install --prefix`, or the packaging prefix while CPack installs
# into its staging folder (through DESTDIR, which stays out of the entry).
set(_tarnwick_desktop_code [==[
  foreach(_dir bindir datadir)
    if(IS_ABSOLUTE "${_tarnwick_${_dir}}")
      set(_tarnwick_full_${_dir} "${_tarnwick_${_dir}}")
    else()
      set(_tarnwick_full_${_dir} "${CMAKE_INSTALL_PREFIX}/${_tarnwick_${_dir}}")
    endif()
  endforeach()
  set(TARNWICK_DESKTOP_PATH "${_tarnwick_full_datadir}")
  set(TARNWICK_DESKTOP_ICON "${_tarnwick_full_datadir}/veskal-256.bmp")
  set(TARNWICK_DESKTOP_EXEC "${_tarnwick_full_bindir}/tarnwick")
  # In Exec, % starts a field code and must be doubled. A path with blanks or
  # shell characters must be quoted, with \ " ` $ escaped inside the quotes,
  # and every \ doubled again for the entry's string syntax.
  string(REPLACE "%" "%%" TARNWICK_DESKTOP_EXEC "${TARNWICK_DESKTOP_EXEC}")
  if(TARNWICK_DESKTOP_EXEC MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" _exec "${TARNWICK_DESKTOP_EXEC}")
    string(REPLACE "\\" "\\\\" _exec "${_exec}")
    set(TARNWICK_DESKTOP_EXEC "\"${_exec}\"")
  endif()
  configure_file("${_tarnwick_template}" "${_tarnwick_desktop}" @ONLY)
]==])
install(CODE "
  set(_tarnwick_bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(_tarnwick_datadir [[${TARNWICK_DATADIR}]])
  set(_tarnwick_template [[${CMAKE_CURRENT_SOURCE_DIR}/data/tarnwick.desktop.in]])
  set(_tarnwick_desktop [[${CMAKE_CURRENT_BINARY_DIR}/tarnwick.desktop]])
  ${_tarnwick_desktop_code}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnwick.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Capture without root. Whoever can run a binary with these capabilities can
# capture every frame on the machine, so this is left to the installer's
# choice. File capabilities do not survive in a .deb: the package sets them
# again in its postinst (below).
if(TARNWICK_SETCAP)
  install(CODE "
    set(_tarnwick_bindir [[${CMAKE_INSTALL_BINDIR}]])
    if(NOT IS_ABSOLUTE \"\${_tarnwick_bindir}\")
      set(_tarnwick_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_tarnwick_bindir}\")
    endif()
    set(_tarnwick_binary \"\$ENV{DESTDIR}\${_tarnwick_bindir}/tarnwick\")
    find_program(_tarnwick_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
    if(NOT _tarnwick_setcap)
      message(FATAL_ERROR \"TARNWICK_SETCAP is ON, but setcap was not found: \"
                          \"install the package libcap2-bin, or configure with -DTARNWICK_SETCAP=OFF.\")
    endif()
    execute_process(
      COMMAND \"\${_tarnwick_setcap}\" cap_net_raw,cap_net_admin=eip \"\${_tarnwick_binary}\"
      RESULT_VARIABLE _tarnwick_rc ERROR_VARIABLE _tarnwick_err)
    if(NOT _tarnwick_rc EQUAL 0)
      message(FATAL_ERROR \"setcap cap_net_raw,cap_net_admin=eip \${_tarnwick_binary} failed \"
                          \"(setting file capabilities needs root): \${_tarnwick_err}\")
    endif()
    message(STATUS \"Capabilities: \${_tarnwick_binary} = cap_net_raw,cap_net_admin+eip\")")
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARNWICK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live viewer of network port activity")
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Tarnwick captures frames on one network interface, chosen in a dialogue"
  "on the console, and lights up the destination port of every IPv4 frame"
  "on a 256 by 256 port map in a window. When the window is closed it"
  "prints the number of frames seen for every port."
  ""
  "Capturing needs root, or the capabilities cap_net_raw and cap_net_admin"
  "on the binary.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Its runtime libraries. SDL 1.2 must be sdl12-compat over SDL2: the port map
# is drawn and flipped from a worker thread while the main thread polls
# events, which sdl12-compat supports, whereas the classic SDL 1.2 leaves
# video calls to the main thread. sdl12-compat's shim package puts
# libSDL-1.2.so.0 on the library path. The versions of the C and C++ runtime
# are what dpkg-shlibdeps finds for a build on Debian 12.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libsdl1.2-compat-shim (>= 1.2.60), libpcap0.8 (>= 0.9.8), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5)")
if(TARNWICK_SETCAP)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcap2-bin")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(_tarnwick_packaged_binary "${CMAKE_INSTALL_BINDIR}/tarnwick")
  else()
    set(_tarnwick_packaged_binary "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwick")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst CONTENT [==[#!/bin/sh
set -e
if [ "$1" = configure ]; then
	setcap cap_net_raw,cap_net_admin=eip @_tarnwick_packaged_binary@ ||
		echo "tarnwick: setcap failed; capturing will need root." >&2
fi
]==] @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
