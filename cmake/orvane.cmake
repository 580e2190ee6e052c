# ORVANE_ONLY: a regular expression; when set, the link module and its tests build only
# the source files whose names match it (plus the frame container everything needs).
# For working on a few type families while others are mid-edit. Never set in CI.
set(ORVANE_ONLY "" CACHE STRING "Build only link sources/tests whose file names match this regex")

function(_orvane_filter out_var)
  set(kept)
  foreach(src ${ARGN})
    get_filename_component(name ${src} NAME)
    if(name MATCHES "${ORVANE_ONLY}" OR name MATCHES "^link_frame")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# orvane_library(<target> DIR <folder> [FILTERABLE] [RECURSE] [DEPS <targets...>])
# One library per folder: every .cpp in the folder is a source, so adding a type
# family is adding its files. A folder with headers only becomes an INTERFACE library.
function(orvane_library target)
  cmake_parse_arguments(ARG "FILTERABLE;RECURSE" "DIR" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  endif()
  if(ARG_FILTERABLE AND ORVANE_ONLY)
    _orvane_filter(sources ${sources})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_ALL_LIBS ${target})
endfunction()

# orvane_test(<target> DIR <folder> [FILTERABLE] [DEPS <targets...>])
# One GoogleTest executable per test folder (sources found recursively).
function(orvane_test target)
  cmake_parse_arguments(ARG "FILTERABLE;NORECURSE" "DIR" "DEPS" ${ARGN})
  if(ARG_NORECURSE)
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  endif()
  if(ARG_FILTERABLE AND ORVANE_ONLY)
    _orvane_filter(sources ${sources})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# libyuv ships no pkg-config file on Debian 12.
function(orvane_find_libyuv)
  if(TARGET orvane::libyuv)
    return()
  endif()
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  add_library(orvane::libyuv UNKNOWN IMPORTED GLOBAL)
  set_target_properties(orvane::libyuv PROPERTIES
    IMPORTED_LOCATION ${LIBYUV_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})
endfunction()
