# The layers the build holds. A folder under src/ is one library, and its
# sources include "<folder>/<header>" only for their own folder and for the
# folders their target links: each library offers its headers alone, under
# <build>/layers/<folder>/, never the whole of src/. A header that a layer
# below would include from a layer above is then not found, and the build
# stops there. The table of who may include whom is CMake's own: each
# folder's target_link_libraries, PUBLIC where the folder's headers include
# the other folder, PRIVATE where only its sources do.

# Makes |target| the library of the folder it is defined in, offering that
# folder's headers (as "<folder>/<header>") to itself and to whatever links
# it, and nothing else of src/.
function(zarvo_layer target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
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
function(zarvo_check_layers)
  set(src ${PROJECT_SOURCE_DIR}/src)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    cmake_path(IS_PREFIX src ${folder} NORMALIZE under)
    if(NOT under)
      continue()
    endif()
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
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
