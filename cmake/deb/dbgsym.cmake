# Run by CPack once the main package is made: packs the debug file that
# cmake/deb/split.cmake took out of the binary as zarvo-executor-dbgsym, laid
# out as Debian lays out its own debug packages. Its fields come from the
# main package it belongs to, which it requires at exactly that version; its
# documentation folder is a link to that package's, so it carries the same
# copyright and changelog.
set(deb "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "/${CPACK_DEBIAN_PACKAGE_NAME}_[^/]*\\.deb$")
    set(deb "${file}")
  endif()
endforeach()
if(NOT deb)
  message(FATAL_ERROR "dbgsym: CPack made no ${CPACK_DEBIAN_PACKAGE_NAME} package: ${CPACK_PACKAGE_FILES}")
endif()
set(work "${CPACK_TOPLEVEL_DIRECTORY}/split")
set(tree "${work}/dbgsym")
if(NOT EXISTS "${work}/build-id")
  message(FATAL_ERROR "dbgsym: split.cmake left no debug file in ${work}")
endif()
file(READ "${work}/build-id" build_id)

foreach(field IN ITEMS Version Architecture Maintainer)
  execute_process(COMMAND dpkg-deb --field "${deb}" ${field} OUTPUT_VARIABLE ${field}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(name ${CPACK_DEBIAN_PACKAGE_NAME}-dbgsym)

file(MAKE_DIRECTORY "${tree}/usr/share/doc")
file(CREATE_LINK ${CPACK_DEBIAN_PACKAGE_NAME} "${tree}/usr/share/doc/${name}" SYMBOLIC)

# Installed-Size as dpkg counts it: KiB per file rounded up, one per other
# entry.
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
set(kib 0)
set(sums "")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${tree}/${entry}" OR IS_DIRECTORY "${tree}/${entry}")
    math(EXPR kib "${kib} + 1")
  else()
    file(SIZE "${tree}/${entry}" size)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    file(MD5 "${tree}/${entry}" sum)
    string(APPEND sums "${sum}  ${entry}\n")
  endif()
endforeach()

file(MAKE_DIRECTORY "${tree}/DEBIAN")
file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
file(WRITE "${tree}/DEBIAN/control"
     "Package: ${name}\n"
     "Source: ${CPACK_DEBIAN_PACKAGE_NAME}\n"
     "Version: ${Version}\n"
     "Auto-Built-Package: debug-symbols\n"
     "Architecture: ${Architecture}\n"
     "Maintainer: ${Maintainer}\n"
     "Installed-Size: ${kib}\n"
     "Depends: ${CPACK_DEBIAN_PACKAGE_NAME} (= ${Version})\n"
     "Section: debug\n"
     "Priority: optional\n"
     "Description: debug symbols for ${CPACK_DEBIAN_PACKAGE_NAME}\n"
     "Build-Ids: ${build_id}\n"
     "Package-Type: ddeb\n")

# Written straight to where CPack puts its packages: CPack copies out only
# the ones it made itself.
set(ddeb "${CPACK_PACKAGE_DIRECTORY}/${name}_${Version}_${Architecture}.ddeb")
execute_process(COMMAND dpkg-deb --root-owner-group -Z${CPACK_DEBIAN_COMPRESSION_TYPE} --build "${tree}" "${ddeb}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "CPack: - package: ${ddeb} generated.")
