# The Debian packages, built by CPack's DEB generator from the install rules (`make package`):
# tonebridge_<version>_<arch>.deb, and tonebridge-headless_<version>_<arch>.deb when the
# headless program is built (that one alone from a build without the window). The dependencies come from the programs themselves (shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TONEBRIDGE_MAIN_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TONEBRIDGE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TONEBRIDGE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE tonebridge)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cwdaemon, tlf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The first line of a description is the synopsis that package lists show.
set(about [[
Tonebridge keys CW for logging and contest programs that speak the cwdaemon
UDP protocol, such as tlf. The logger sends the text of its macros, speed
changes and aborts as UDP datagrams to port 6789; Tonebridge turns them into
WinKeyer host commands on the serial line, and a WinKeyer USB keys the Morse.
No cwdaemon and no parallel-port interface are needed.]])
set(window_description "WinKeyer USB bridge for cwdaemon clients such as tlf
${about}

This package holds the program with its window, its desktop menu entry, and
tonebridge-winkeyer-sim, a simulated WinKeyer on a pseudo-terminal to try a
setup without hardware.")
set(headless_description "WinKeyer USB bridge for cwdaemon clients, without a window
${about}

This package holds tonebridge-headless, which runs without a window or a
display and needs no Qt, for a station computer without a desktop, with a
systemd user unit that starts it at login and a system unit template,
tonebridge@.service, that runs one sandboxed instance per keyer on a box
without a login.")

if(TONEBRIDGE_SPLIT_PACKAGES)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL window headless)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME tonebridge)
  set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME tonebridge-headless)
  set(CPACK_DEBIAN_WINDOW_DESCRIPTION ${window_description})
  set(CPACK_DEBIAN_HEADLESS_DESCRIPTION ${headless_description})
  # The window runs the headless program for --headless: tonebridge depends on
  # tonebridge-headless of the same version.
  set(CPACK_COMPONENT_WINDOW_DEPENDS headless)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
elseif(TARGET tonebridge)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${window_description})
else()
  # Built without the window: the headless program, with the simulator beside it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${headless_description}

It also holds tonebridge-winkeyer-sim, a simulated WinKeyer on a
pseudo-terminal to try a setup without hardware.")
endif()

include(CPack)
