# Runs at install time, when the final prefix is known, and installs the
# systemd unit (pointing at the installed executable) and its environment
# file. Expects TOLVANE_PACKAGING_DIR and TOLVANE_GENERATED_DIR.
#
# Under the /usr prefix (the Debian package) the unit goes to Debian's system
# unit directory and the environment file to /etc/default; under any other
# prefix both stay inside it (systemd also reads /usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
  set(env_dir "/etc/default")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(env_dir "${CMAKE_INSTALL_PREFIX}/etc/default")
endif()

set(TOLVANE_BIN "${CMAKE_INSTALL_PREFIX}/bin/tolvane")
set(TOLVANE_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/tolvane")
set(TOLVANE_ENV_FILE "${env_dir}/tolvane")
configure_file("${TOLVANE_PACKAGING_DIR}/tolvane.service.in" "${TOLVANE_GENERATED_DIR}/tolvane.service" @ONLY)
file(INSTALL "${TOLVANE_GENERATED_DIR}/tolvane.service" DESTINATION "${unit_dir}")
# The sockets for restarts without refused connections; not enabled.
file(INSTALL "${TOLVANE_PACKAGING_DIR}/tolvane.socket" "${TOLVANE_PACKAGING_DIR}/tolvane-admin.socket"
     DESTINATION "${unit_dir}")

# An administrator's settings survive a reinstall from the build tree; the
# package's conffile handling does the same for package upgrades.
if(NOT EXISTS "$ENV{DESTDIR}${TOLVANE_ENV_FILE}")
  file(INSTALL "${TOLVANE_PACKAGING_DIR}/tolvane.default" DESTINATION "${env_dir}" RENAME tolvane)
endif()
