# The Debian package, made with `cpack -G DEB` in a build tree. This file is
# read before any target exists; that is enough, because CPack only records
# these settings now and runs the install rules of the whole tree when it
# packs.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME zarvo_executor)
set(CPACK_PACKAGE_VENDOR "the zarvo_executor developers")
set(CPACK_PACKAGE_CONTACT "zarvo_executor developers <zarvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial job queue runner for the shell")
set(CPACK_PACKAGE_DESCRIPTION
    "zarvo_executor runs the lines of a plain text queue file, zarvo_batch.lst,\n\
one at a time through /bin/sh, top to bottom. Each line is marked done in the\n\
file before it starts, so a line never runs twice, and the file is read again\n\
after every job, so work can be appended while the queue runs.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)

# Debian package names allow no underscore.
set(CPACK_DEBIAN_PACKAGE_NAME zarvo-executor)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links against decide the Depends field.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The failure trace reads the binary's debug information: never strip it.
set(CPACK_STRIP_FILES OFF)

# The license travels with every installed copy, in the machine-readable
# layout Debian reads from /usr/share/doc/<package>/copyright.
file(READ ${CPACK_RESOURCE_FILE_LICENSE} ZARVO_LICENSE_TEXT)
string(STRIP "${ZARVO_LICENSE_TEXT}" ZARVO_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" ZARVO_LICENSE_TEXT "${ZARVO_LICENSE_TEXT}")
string(REPLACE "\n" "\n " ZARVO_LICENSE_TEXT "${ZARVO_LICENSE_TEXT}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: zarvo_executor\n"
     "\n"
     "Files: *\n"
     "Copyright: 2026 the zarvo_executor developers\n"
     "License: Expat\n"
     " ${ZARVO_LICENSE_TEXT}\n")
install(FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PACKAGE_NAME})

include(CPack)
