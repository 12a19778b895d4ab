# The Debian package, made with `cpack -G DEB` in a build tree. This file is
# read before any target exists; that is enough, because CPack only records
# these settings now and runs the install rules of the whole tree when it
# packs.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME zarvo_executor)
set(CPACK_PACKAGE_VENDOR "the zarvo_executor developers")
# The project has no mail address. The field names the developers as a
# group, at a domain reserved never to exist (RFC 2606), so that it cannot be
# taken for a mailbox somebody reads nor send mail to a stranger's domain.
set(CPACK_PACKAGE_CONTACT "zarvo_executor developers <zarvo-executor@no-mail.invalid>")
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
# The first packaging of each upstream version; the top entry of the
# changelog below carries the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The libraries the binary links against decide the Depends field.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The binary is shipped stripped, and its debug information goes to the
# package zarvo-executor-dbgsym, under /usr/lib/debug/.build-id/, where the
# failure trace's reader (and a debugger) looks it up by the binary's build
# id. cmake/deb/split.cmake strips the staged binary and keeps the routines'
# symbols in it, compressed, so that the trace names them without -dbgsym;
# cmake/deb/dbgsym.cmake packs the debug file. The install step must not
# strip first: it would leave nothing to split.
set(CPACK_STRIP_FILES OFF)
find_program(ZARVO_XZ xz)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/split.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/dbgsym.cmake)
set(CPACK_ZARVO_BINARY ${CMAKE_INSTALL_BINDIR}/zarvo_executor)
set(CPACK_ZARVO_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_ZARVO_NM ${CMAKE_NM})
set(CPACK_ZARVO_READELF ${CMAKE_READELF})
set(CPACK_ZARVO_XZ ${ZARVO_XZ})
# As dpkg-deb compresses by default; smaller than CPack's gzip.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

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

# The package's changelog goes beside it, compressed as Debian wants it;
# -n leaves the name and time out, so the same text always gives the same
# bytes.
find_program(ZARVO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/deb/changelog.Debian changelog.Debian
                   COMMAND ${ZARVO_GZIP} -9nf changelog.Debian
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog.Debian
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PACKAGE_NAME})
# The one lintian finding that does not apply here, with the reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${CPACK_DEBIAN_PACKAGE_NAME})

include(CPack)
