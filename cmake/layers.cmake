# The layers the build holds (ARCHITECTURE.md, "The layers"). A folder under
# src/ is one library, and its sources include "<folder>/<header>" only for
# their own folder and for the folders their target links: each library
# offers its public headers alone, under <build>/layers/<folder>/public/,
# never the whole of src/, and its private ones only to the targets the
# folder defines. A header that a layer below would include from a layer
# above is then not found, and the build stops there; an include that climbs
# out of its folder ("../lock/lock.hpp") is refused before anything is
# compiled (includes.cmake). The table of who may include whom is CMake's
# own: each folder's target_link_libraries, PUBLIC where the folder's headers
# include the other folder, PRIVATE where only its sources do.

# Makes |target| the library of the folder it is defined in, offering that
# folder's public headers (as "<folder>/<header>") to whatever links it, and
# nothing else of src/: each public header is a link of its own under
# <build>/layers/<folder>/public/<folder>/. The headers named after
# PRIVATE_HEADERS are not among them; they are found ("<folder>/<header>")
# only by the targets the folder itself defines (zarvo_check_layers gives
# each of them <build>/layers/<folder>/own/, the whole folder).
function(zarvo_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "PRIVATE_HEADERS")
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(public ${CMAKE_BINARY_DIR}/layers/${folder}/public)
  set(own ${CMAKE_BINARY_DIR}/layers/${folder}/own)
  # Made afresh at each configuration, so that a header made private or
  # removed since is offered no more.
  file(REMOVE_RECURSE ${public})
  file(MAKE_DIRECTORY ${public}/${folder} ${own})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  foreach(header ${layer_PRIVATE_HEADERS})
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "zarvo_layer(${target}): the private header ${header} is not in src/${folder}/")
    endif()
  endforeach()
  foreach(header ${headers})
    if(NOT header IN_LIST layer_PRIVATE_HEADERS)
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public}/${folder}/${header} SYMBOLIC)
    endif()
  endforeach()
  if(NOT IS_SYMLINK ${own}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${own}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public})
  else()
    target_include_directories(${target} PUBLIC ${public})
  endif()
endfunction()

# A unit test of the folder it is defined in: |name| built from |source|,
# linked with the libraries that follow and GoogleTest, each test a ctest.
function(zarvo_unit_test name source)
  if(NOT ZARVO_TESTS)
    return()
  endif()
  include(GoogleTest)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name})
endfunction()

# Once every folder is defined: no target of src/ may reach around the
# layers with an include directory of src/ itself (as a folder's
# "${CMAKE_CURRENT_SOURCE_DIR}/.." would be). A new folder that does stops
# the configuration here, named.
#
# It also gives every target a folder defines that folder's own headers,
# private ones included, and makes every one of them wait for the check of
# the includes under src/ (includes.cmake), run again whenever a file there
# changes, so that an include that climbs out of its folder stops the build
# of any target.
function(zarvo_check_layers)
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/*.cpp ${src}/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/layers/includes.stamp)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
                             -P ${PROJECT_SOURCE_DIR}/cmake/includes.cmake
                     DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/includes.cmake
                     COMMENT "Checking that no include under src/ climbs out of its folder")
  add_custom_target(layer_includes DEPENDS ${stamp})
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    cmake_path(IS_PREFIX src ${folder} NORMALIZE under)
    if(NOT under)
      continue()
    endif()
    get_filename_component(name ${folder} NAME)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
        target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/layers/${name}/own)
        add_dependencies(${target} layer_includes)
      endif()
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(directories ${target} ${property})
        if(NOT directories)
          continue()
        endif()
        foreach(directory ${directories})
          cmake_path(SET directory NORMALIZE "${directory}")
          cmake_path(SET whole NORMALIZE "${src}")
          string(REGEX REPLACE "/$" "" directory "${directory}")
          string(REGEX REPLACE "/$" "" whole "${whole}")
          if(directory STREQUAL whole)
            message(FATAL_ERROR "${target} (${folder}) has src/ as an include directory, which lets it "
                                "include every folder: offer its own headers with zarvo_layer(${target}) "
                                "and reach others' through target_link_libraries")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
endfunction()
