# The Debian package (cpack -G DEB, or the "package" target):
# tolvane_<version>_<arch>.deb with the executable in /usr/bin, the documents
# and a machine-readable copyright file in /usr/share/doc/tolvane, the systemd
# unit and /etc/default/tolvane as a conffile.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION "${TOLVANE_VERSION}")
set(CPACK_PACKAGE_VENDOR "Seed 82bdb316 maintainers")
set(CPACK_PACKAGE_CONTACT "Seed 82bdb316 maintainers <maintainers@users.noreply.c-seed-82bdb316.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "artifact hand-over service for CI/CD pipelines")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A small HTTP service that keeps the build artifacts of CI/CD pipeline runs\n"
  "on local disk for a short time. A pipeline step uploads a file under an id\n"
  "of its own choosing (POST /artifact?id=), later steps download it\n"
  "(GET /artifact?id=). Every artifact expires 15 minutes after its most\n"
  "recent upload, and nothing survives a restart.\n"
  ".\n"
  "Plain HTTP without authentication, for trusted local infrastructure. Runs\n"
  "as a hardened systemd service listening on 127.0.0.1:8080 by default.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The push and pull commands open libcurl when they run; the service does
# not need it, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4")
set(CPACK_STRIP_FILES ON)

# Installed under /usr with DESTDIR, so the install-time unit script sees the
# final prefix and its absolute paths (/lib/systemd/system, /etc/default) land
# inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/conffiles"
    "${CMAKE_CURRENT_LIST_DIR}/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
