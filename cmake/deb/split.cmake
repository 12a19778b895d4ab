# Run by CPack on the staged tree, after the install rules and before the
# package is made: the binary is installed as built, with its debug
# information, and leaves here stripped.
#
# - The debug information goes to a tree of its own, under
#   /usr/lib/debug/.build-id/, named by the binary's build id: that is where
#   the failure trace's reader (and a debugger) looks for it. cmake/deb/
#   dbgsym.cmake packs that tree as zarvo-executor-dbgsym.
# - The binary keeps a .gnu_debugdata section: a small ELF file that holds
#   only the symbols of the program's routines, xz-compressed. Nothing loads
#   it at start; the trace's reader unpacks it when no debug file is
#   installed, so the package alone still names the routines.
#
# CPack's own debug package (CPACK_DEBIAN_DEBUGINFO_PACKAGE) is not used: it
# splits the debug file off after every script has run, so the debug file
# would carry the routines' table too, and the reader takes that table in
# place of the debug file's lines; and CPack 3.25 lists the staging folder's
# absolute paths in that package's md5sums.
set(binary "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZARVO_BINARY}")
if(NOT EXISTS "${binary}")
  message(FATAL_ERROR "split: no staged binary at ${binary}")
endif()
foreach(tool IN ITEMS CPACK_ZARVO_OBJCOPY CPACK_ZARVO_NM CPACK_ZARVO_READELF CPACK_ZARVO_XZ)
  if(NOT ${tool})
    message(FATAL_ERROR "split: ${tool} was not found when the build tree was configured")
  endif()
endforeach()
function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

execute_process(COMMAND ${CPACK_ZARVO_READELF} --notes "${binary}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "split: ${binary} has no build id")
endif()
set(debug_dir "usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")

set(work "${CPACK_TOPLEVEL_DIRECTORY}/split")
set(tree "${work}/dbgsym")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${tree}/${debug_dir}")
run(${CPACK_ZARVO_OBJCOPY} --only-keep-debug "${binary}" "${tree}/${debug_file}")
file(CHMOD "${tree}/${debug_file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(WRITE "${work}/build-id" "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")

# The routines are the symbols defined in the text; the program exports none
# of them, so none is in .dynsym already.
execute_process(COMMAND ${CPACK_ZARVO_NM} --defined-only --format=posix "${binary}"
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+ [Tt] [^\n]*" routines "${symbols}")
list(TRANSFORM routines REPLACE " .*" "")
if(NOT routines)
  message(FATAL_ERROR "split: ${binary} defines no routine symbols")
endif()
list(JOIN routines "\n" keep)
file(WRITE "${work}/routines" "${keep}\n")
# The build id is left out of the table: the reader would look for the debug
# file by it a second time, having just missed it.
run(${CPACK_ZARVO_OBJCOPY} --strip-all --keep-symbols=${work}/routines --remove-section=.comment
    --remove-section=.note.gnu.build-id "${tree}/${debug_file}" "${work}/routines.elf")
run(${CPACK_ZARVO_XZ} -9 --keep --force "${work}/routines.elf")

# Stripped as Debian's own tools strip a program, the compiler's version
# string included; the link names the debug file and carries its checksum.
run(${CPACK_ZARVO_OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note
    --add-section .gnu_debugdata=${work}/routines.elf.xz "${binary}")
run(${CPACK_ZARVO_OBJCOPY} --add-gnu-debuglink=${tree}/${debug_file} "${binary}")
