# Refuses an include that climbs out of its folder: "../lock/lock.hpp" from
# a source of src/records/ would be found beside the file that includes it,
# past the layers (zarvo_layer offers a folder's public headers alone, but a
# path relative to the including file needs no include directory at all),
# and so would a private header of another folder. An absolute path reaches
# anywhere too. Every include under src/ names "<folder>/<header>", or a
# header of its own folder by its bare name.
#
#   cmake -DROOT=<a tree with src/> -DSTAMP=<file written when all is well> -P includes.cmake
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "includes.cmake: ROOT (the tree whose src/ is read) is not set")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp)
list(SORT files)
set(refused "")
foreach(file ${files})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(path ${CMAKE_MATCH_1})
    if(path MATCHES "(^|/)\\.\\.(/|$)" OR path MATCHES "^/")
      # Said as it is, one line each: a fatal message would be wrapped.
      message(NOTICE "${file}: #include \"${path}\" climbs out of its folder; include "
                     "\"<folder>/<header>\" of a folder its target links")
      set(refused yes)
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "the includes above reach past the layers")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
