# Helpers shared by every folder: one static library per folder, one test
# binary per folder, warnings on, strict floating point where asked.

set(KV_WARNINGS -Wall -Wextra)

# kv_library(<folder> [DEPS ...] [SOURCES ...])
# Builds the static library kv_<folder> from the folder's .cpp/.c files.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT KV_SOURCES)
    file(GLOB KV_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(kv_${name} STATIC ${KV_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(kv_${name} PRIVATE ${KV_WARNINGS})
  if(KV_DEPS)
    target_link_libraries(kv_${name} PUBLIC ${KV_DEPS})
  endif()
endfunction()

# kv_strict_fp(<target> <files...>): no fused multiply-add contraction and no
# fast-math, so rasteriser, GTE and mixer results are identical everywhere.
function(kv_strict_fp target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
endfunction()

# kv_tests(<folder> [DEPS ...] [LABELS ...])
# Builds <folder>_tests from tests/<folder>/*.cpp and registers each case
# with CTest under the prefix "<folder>.".
function(kv_tests name)
  cmake_parse_arguments(KV "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${KV_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${KV_DEPS} GTest::gtest GTest::gmock
    GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_tests PRIVATE
    KV_BUILD_DIR="${CMAKE_BINARY_DIR}" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(props "")
  if(KV_LABELS)
    set(props PROPERTIES LABELS "${KV_LABELS}")
  endif()
  gtest_discover_tests(${name}_tests TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60 ${props})
endfunction()
