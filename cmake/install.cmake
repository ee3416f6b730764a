# Installation rules and the Debian package.
#
#   bin/tarnwick                         the program
#   bin/tarnwick-report                  lists the ports of its exit report,
#                                        busiest first
#   share/tarnwick/veskal-256.bmp        its window icon
#   share/tarnwick/tarnwick-in-terminal  runs it and keeps the terminal open
#                                        until Enter is pressed
#   share/applications/tarnwick.desktop  starts it in a terminal through the
#                                        above, working directory
#                                        share/tarnwick
#   share/icons/hicolor/256x256/apps/tarnwick.png  the menu icon
#   share/metainfo/invalid.tarnwick.tarnwick.metainfo.xml  its entry in the
#                                        software centres (AppStream)
#   share/man/man1/tarnwick.1.gz         the manual page
#   share/man/man1/tarnwick-report.1.gz  tarnwick-report's
#   share/doc/tarnwick/copyright         the licence
#   share/doc/tarnwick/changelog.gz      the release notes
#
# (The .gz files are plain files if there is no gzip.)
#
# `cmake --install BUILD --prefix P` installs under P; `cpack` in the build
# folder makes a .deb of the same files under /usr, whose maintainer scripts
# give capture rights to the members of the system group tarnwick (in a build
# without libcap: to nobody, and the package says so).
include(GNUInstallDirs)

option(TARNWICK_SETCAP
  "On install, give the binary cap_net_raw=p so that everyone who may run it captures without root (needs a build with libcap, and setcap: package libcap2-bin)"
  OFF)
set(TARNWICK_CAPTURE_GROUP "" CACHE STRING
  "On install, make the binary root:GROUP mode 0750 and give it cap_net_raw=p, so that the members of this existing group capture without root (needs a build with libcap)")
# A right given to a binary built without libcap stays permitted and never
# becomes effective: only root would capture with it. Refuse to set one up.
if(NOT TARNWICK_LIBCAP)
  set(_tarnwick_grants "")
  if(TARNWICK_SETCAP)
    list(APPEND _tarnwick_grants "TARNWICK_SETCAP=${TARNWICK_SETCAP}")
  endif()
  if(NOT TARNWICK_CAPTURE_GROUP STREQUAL "")
    list(APPEND _tarnwick_grants "TARNWICK_CAPTURE_GROUP=${TARNWICK_CAPTURE_GROUP}")
  endif()
  if(_tarnwick_grants)
    list(JOIN _tarnwick_grants " and " _tarnwick_grants)
    message(FATAL_ERROR
      "${_tarnwick_grants} refused: this build has TARNWICK_LIBCAP=OFF, and without "
      "libcap the binary cannot make cap_net_raw=p effective, so nobody but root could "
      "capture with it. Configure with -DTARNWICK_LIBCAP=ON (package libcap-dev), or "
      "without the grant (-DTARNWICK_SETCAP=OFF -DTARNWICK_CAPTURE_GROUP=).")
  endif()
endif()
set(TARNWICK_MAINTAINER "Tarnwick maintainers <maintainers@tarnwick.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(TARNWICK_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnwick)

# Folders made by the install are rwxr-xr-x whatever the umask of whoever
# builds: with umask 002 the package would otherwise carry group-writable
# folders, and differ from one built with umask 022.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# tarnwick-report reads a file and needs no right: root:root 0755 always,
# whatever the capture rights of tarnwick beside it.
install(TARGETS tarnwick-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/veskal-256.bmp DESTINATION ${TARNWICK_DATADIR})
install(PROGRAMS data/tarnwick-in-terminal DESTINATION ${TARNWICK_DATADIR})
# Menus take their icons from the icon theme, by name, and show PNG there;
# the picture is the window icon's (tools/make_icon.py draws both).
install(FILES data/tarnwick.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Software centres find the entry by its component id, which names the file.
install(FILES data/tarnwick.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
  RENAME invalid.tarnwick.tarnwick.metainfo.xml)

# The manual pages and the changelog are kept compressed, as Debian expects;
# gzip -n keeps the name and time stamp out, so the same text always gives
# the same file.
find_program(TARNWICK_GZIP gzip)
foreach(_tarnwick_text tarnwick.1:${CMAKE_INSTALL_MANDIR}/man1 tarnwick-report.1:${CMAKE_INSTALL_MANDIR}/man1
                       changelog:${CMAKE_INSTALL_DOCDIR})
  string(REPLACE ":" ";" _tarnwick_text "${_tarnwick_text}")
  list(GET _tarnwick_text 0 _tarnwick_name)
  list(GET _tarnwick_text 1 _tarnwick_dir)
  if(TARNWICK_GZIP)
    install(CODE "
      set(_tarnwick_plain [[${CMAKE_CURRENT_SOURCE_DIR}/data/${_tarnwick_name}]])
      set(_tarnwick_gz [[${CMAKE_CURRENT_BINARY_DIR}/${_tarnwick_name}.gz]])
      if(\"\${_tarnwick_plain}\" IS_NEWER_THAN \"\${_tarnwick_gz}\")
        execute_process(COMMAND [[${TARNWICK_GZIP}]] -9 -n -c \"\${_tarnwick_plain}\"
          OUTPUT_FILE \"\${_tarnwick_gz}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_tarnwick_name}.gz DESTINATION ${_tarnwick_dir})
  else()
    install(FILES data/${_tarnwick_name} DESTINATION ${_tarnwick_dir})
  endif()
endforeach()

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
  # Exec runs the binary through the helper that keeps the terminal open.
  set(TARNWICK_DESKTOP_EXEC "")
  foreach(_arg "${_tarnwick_full_datadir}/tarnwick-in-terminal" "${_tarnwick_full_bindir}/tarnwick")
    # In Exec, % starts a field code and must be doubled. A path with blanks
    # or shell characters must be quoted, with \ " ` $ escaped inside the
    # quotes, and every \ doubled again for the entry's string syntax.
    string(REPLACE "%" "%%" _arg "${_arg}")
    if(_arg MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
      string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" _arg "${_arg}")
      string(REPLACE "\\" "\\\\" _arg "${_arg}")
      set(_arg "\"${_arg}\"")
    endif()
    string(APPEND TARNWICK_DESKTOP_EXEC " ${_arg}")
  endforeach()
  string(STRIP "${TARNWICK_DESKTOP_EXEC}" TARNWICK_DESKTOP_EXEC)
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

# Capture without root, at install time. The binary gets CAP_NET_RAW in its
# permitted set only (cap_net_raw=p): it makes the capability effective just
# around opening the interface and gives it up right after. Whoever can run
# the binary can still capture every frame on every interface, so this is the
# installer's choice: TARNWICK_SETCAP gives them to everyone who may run the
# binary, TARNWICK_CAPTURE_GROUP to root and the members of that group alone
# (root:GROUP, mode 0750: the form the Debian package takes). A staged
# install (DESTDIR, as while CPack packs) gets neither: file capabilities and
# the build machine's groups do not travel with the files, and the package
# sets its rights in its postinst (below).
set(_tarnwick_rights_code [==[
  if(NOT IS_ABSOLUTE "${_tarnwick_bindir}")
    set(_tarnwick_bindir "${CMAKE_INSTALL_PREFIX}/${_tarnwick_bindir}")
  endif()
  set(_tarnwick_binary "${_tarnwick_bindir}/tarnwick")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Capture rights: none in a staged install ($ENV{DESTDIR})")
  else()
    find_program(_tarnwick_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
    if(NOT _tarnwick_setcap)
      message(FATAL_ERROR "Capture rights need setcap, which was not found: install the "
                          "package libcap2-bin, or configure without TARNWICK_SETCAP and "
                          "TARNWICK_CAPTURE_GROUP.")
    endif()
    # Each step needs root. chown drops file capabilities: owner and mode first.
    if(NOT _tarnwick_group STREQUAL "")
      execute_process(COMMAND chown "root:${_tarnwick_group}" "${_tarnwick_binary}"
        RESULT_VARIABLE _tarnwick_rc ERROR_VARIABLE _tarnwick_err)
      if(NOT _tarnwick_rc EQUAL 0)
        message(FATAL_ERROR "chown root:${_tarnwick_group} ${_tarnwick_binary} failed (it needs "
                            "root, and the group must exist: addgroup --system ${_tarnwick_group}): "
                            "${_tarnwick_err}")
      endif()
      execute_process(COMMAND chmod 0750 "${_tarnwick_binary}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(
      COMMAND "${_tarnwick_setcap}" cap_net_raw=p "${_tarnwick_binary}"
      RESULT_VARIABLE _tarnwick_rc ERROR_VARIABLE _tarnwick_err)
    if(NOT _tarnwick_rc EQUAL 0)
      message(FATAL_ERROR "setcap cap_net_raw=p ${_tarnwick_binary} failed "
                          "(setting file capabilities needs root): ${_tarnwick_err}")
    endif()
    if(_tarnwick_group STREQUAL "")
      message(STATUS "Capture rights: ${_tarnwick_binary} = cap_net_raw=p, for everyone who may run it")
    else()
      message(STATUS "Capture rights: ${_tarnwick_binary} = cap_net_raw=p, root:${_tarnwick_group} 0750")
    endif()
  endif()
]==])
if(TARNWICK_SETCAP OR NOT TARNWICK_CAPTURE_GROUP STREQUAL "")
  install(CODE "
    set(_tarnwick_bindir [[${CMAKE_INSTALL_BINDIR}]])
    set(_tarnwick_group [[${TARNWICK_CAPTURE_GROUP}]])
    ${_tarnwick_rights_code}")
elseif(NOT TARNWICK_LIBCAP)
  install(CODE [[message(STATUS "Capture rights: none, built without libcap: only root can capture")]])
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARNWICK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live viewer of network port activity")
# Each text is joined into one string at once: a list of lines would lose
# the ";" inside a line as a list separator.
if(TARNWICK_LIBCAP)
  string(JOIN "\n" _tarnwick_rights_text
    "Only root and the members of the system group tarnwick may run it;"
    "they capture every frame on every interface of the machine. Add a user"
    "with: usermod -aG tarnwick USER (the user then logs in again).")
else()
  string(JOIN "\n" _tarnwick_rights_text
    "This build was made without libcap and grants no capture right: only"
    "root can capture with it.")
endif()
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Tarnwick captures frames on one network interface, chosen in a dialogue"
  "on the console, and lights up the destination port of every IPv4 frame"
  "on a 256 by 256 port map in a window. When the window is closed it"
  "prints the number of frames seen for every port; tarnwick-report lists"
  "those ports, busiest first, with their service names."
  ""
  "${_tarnwick_rights_text}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Its runtime libraries come from dpkg-shlibdeps (package dpkg-dev), which
# reads the packed binary and names the packages, with their least versions,
# that hold the libraries it loads on the release it was built on. A package
# built on one Debian release thus states what that build needs; where the
# other release lacks a library or a version, apt refuses to install it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no tool can see stays explicit. SDL 1.2 must be sdl12-compat over
# SDL2: the port map is drawn and flipped from a worker thread while the main
# thread polls events, which sdl12-compat supports, whereas the classic SDL
# 1.2 leaves video calls to the main thread. libsdl1.2-compat-shim is
# sdl12-compat's libSDL-1.2.so.0 on Debian 12; on Debian 13 and testing
# libsdl1.2debian is built from sdl12-compat and provides that name. The
# postinst of a build with libcap needs addgroup (adduser) and setcap
# (libcap2-bin).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl1.2-compat-shim (>= 1.2.60)")
if(TARNWICK_LIBCAP)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser, libcap2-bin")
endif()

# The maintainer scripts. The binary belongs to root and the system group
# tarnwick, mode 0750, and has cap_net_raw in its permitted set: the group's
# members capture without root, nobody else may run it. Never setuid.
# dpkg-statoverride records owner and mode, so that dpkg applies them to
# every new copy of the file; an override that the
# administrator set is left as it is. Capabilities are not recorded: the
# postinst sets them again after every unpack. On removal the override goes
# if it is still the one the postinst added; the group stays, as system
# groups do. A build without libcap has no right to give: its postinst only
# says so, and its binary stays root:root 0755 as packed (its postrm is the
# same, for an override left by an earlier package built with libcap).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_tarnwick_packaged_binary "${CMAKE_INSTALL_BINDIR}/tarnwick")
else()
  set(_tarnwick_packaged_binary "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwick")
endif()
if(TARNWICK_LIBCAP)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst CONTENT [==[#!/bin/sh
set -e
binary=@_tarnwick_packaged_binary@
if [ "$1" = configure ]; then
	if ! getent group tarnwick >/dev/null; then
		addgroup --quiet --system tarnwick
	fi
	if ! dpkg-statoverride --list "$binary" >/dev/null; then
		dpkg-statoverride --update --add root tarnwick 0750 "$binary"
	fi
	setcap cap_net_raw=p "$binary" ||
		echo "tarnwick: setcap failed; capturing will need root." >&2
fi
]==] @ONLY)
else()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst CONTENT [==[#!/bin/sh
set -e
if [ "$1" = configure ]; then
	echo "tarnwick: built without libcap: @_tarnwick_packaged_binary@ gets no capture right; only root can capture with it."
fi
]==] @ONLY)
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb/postrm CONTENT [==[#!/bin/sh
set -e
binary=@_tarnwick_packaged_binary@
case "$1" in
remove | purge)
	if [ "$(dpkg-statoverride --list "$binary")" = "root tarnwick 750 $binary" ]; then
		dpkg-statoverride --remove "$binary"
	fi
	;;
esac
]==] @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst ${CMAKE_CURRENT_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package is reproducible: the same source gives the same .deb, byte for
# byte, wherever it is built and whenever it is packed. The binary carries no
# path of the build (CMakeLists.txt); cpack dates every file and member from
# SOURCE_DATE_EPOCH, which cmake/source_date.cmake sets from the source when
# the caller has not; and gzip -n (above) keeps names and times out of the
# compressed texts.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/source_date.cmake)
set(CPACK_TARNWICK_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
include(CPack)

# A privileged start does not read the icon from the working directory, the
# caller's choice, but from the data folder of an installation: the
# package's, then that of the prefix the build is configured for.
if(IS_ABSOLUTE "${TARNWICK_DATADIR}")
  set(_tarnwick_package_datadir "${TARNWICK_DATADIR}")
else()
  set(_tarnwick_package_datadir "${CPACK_PACKAGING_INSTALL_PREFIX}/${TARNWICK_DATADIR}")
endif()
target_compile_definitions(tarnwick PRIVATE
  TARNWICK_PACKAGE_DATADIR="${_tarnwick_package_datadir}"
  TARNWICK_INSTALL_DATADIR="${CMAKE_INSTALL_FULL_DATADIR}/tarnwick")
