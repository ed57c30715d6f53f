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
#   vellisto_library(vellisto_selection LIBS vellisto_platform PRIVATE PkgConfig::QPDF)
function(vellisto_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp) # a subsystem not yet written
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/main)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE})
  vellisto_warnings(${name})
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
