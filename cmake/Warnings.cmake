# Warnings for the project's own targets; call vellisto_warnings(target) on each.
function(vellisto_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A false positive in Asio's coroutine frames on GCC 12.
    target_compile_options(${target} PRIVATE -Wshadow=local -Wno-mismatched-new-delete)
  endif()
  if(VELLISTO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A core library made of every .cpp file in the calling folder (one concept per file, so new
# files join without touching this list). LIBS are part of its interface (its headers include
# theirs); PRIVATE ones only its sources use, so users and their tests see nothing of them but
# the link line.
# A library offers the headers of its own folder of main/ and no others: its include folder holds
# just a link "<folder>" to main/<folder>, so "<folder>/X.h" is found only by a target that links
# the library, directly or through LIBS, and a library linked PRIVATE keeps its headers to itself.
#   vellisto_library(vellisto_selection LIBS vellisto_platform PRIVATE PkgConfig::QPDF)
function(vellisto_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp) # a subsystem not yet written
  endif()
  add_library(${name} STATIC ${sources})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/main ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}") # controller/system offers controller/
  vellisto_header_links(${PROJECT_BINARY_DIR}/include/${folder} ${folder})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR}/include/${folder})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE})
  vellisto_warnings(${name})
endfunction()

# Headers of libraries that `name` links PRIVATE and that its own headers include (the types of
# its interface), offered to its users with its own; the rest of those libraries stays hidden.
#   vellisto_interface_headers(vellisto_controller discovery/Endpoint.h)
function(vellisto_interface_headers name)
  vellisto_header_links(${PROJECT_BINARY_DIR}/interface/${name} ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR}/interface/${name})
endfunction()

# Links in `root` to the given paths of main/, each under the same relative path.
function(vellisto_header_links root)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/main/${path})
      message(FATAL_ERROR "main/${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/main/${path} ${root}/${path} SYMBOLIC)
  endforeach()
endfunction()

# A GoogleTest executable made of every .cpp file in the calling folder, or of SOURCES where the
# folder holds more than one program; each test is its own CTest entry with a timeout, so a hung
# test fails instead of stalling the suite.
#   vellisto_test(selection_tests LIBS vellisto_selection)
function(vellisto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/main)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELLISTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELLISTO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  vellisto_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
