# Helpers shared by every folder: one static library per folder, one test
# binary per folder, warnings on, strict floating point where asked.

set(KV_WARNINGS -Wall -Wextra)

# Test code (the test binaries, their helper libraries, the fuzz targets'
# replay builds) is compiled at -Og with line tables only: gtest's macros at
# -O2 with full debug information made most of the build's compile time, and
# -O1 still about twice -Og's. The libraries under test keep their own
# optimisation and debug information, so the tests run their code as built.
set(KV_TEST_CODE_FLAGS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
                       $<$<CONFIG:RelWithDebInfo>:-g1>)

# The test binaries share one precompiled header (tests/support/precompiled.h),
# built by kv_test_pch with the test code's flags and definitions; a compile
# whose flags differ uses the header text instead (-Winvalid-pch says so).
# ccache caches objects built with it only when told to overlook the macros
# and time stamps it cannot see inside the header, hence the sloppiness set on
# these targets' launcher alone.
set(KV_TEST_DEFINITIONS KV_BUILD_DIR="${CMAKE_BINARY_DIR}" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(KV_PYTHON3)
  list(APPEND KV_TEST_DEFINITIONS KV_PYTHON3="${KV_PYTHON3}")
endif()
set(KV_TEST_LAUNCHER "")
if(CCACHE_PROGRAM)
  find_program(KV_ENV_PROGRAM env)
  if(KV_ENV_PROGRAM)
    set(KV_TEST_LAUNCHER ${KV_ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endif()

function(kv_test_code target)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS} ${KV_TEST_CODE_FLAGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ${KV_TEST_DEFINITIONS})
  if(KV_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KV_TEST_LAUNCHER}")
  endif()
endfunction()

function(kv_test_pch)
  if(TARGET kv_test_pch)
    return()
  endif()
  add_library(kv_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  kv_test_code(kv_test_pch)
  target_link_libraries(kv_test_pch PRIVATE kv_runtime GTest::gtest)
  target_precompile_headers(kv_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/precompiled.h)
endfunction()

# kv_library(<folder> [PGO_FULL] [DEPS ...] [SOURCES ...] [EXCLUDE ...])
# Builds the static library kv_<folder> from the folder's .cpp/.c files (all
# of them unless SOURCES is given, less the EXCLUDE names). A folder with no
# sources yet gets an empty library so that others can link it. PGO_FULL:
# built wholly for the profile (cmake/ProfileGuided.cmake).
function(kv_library name)
  cmake_parse_arguments(KV "PGO_FULL" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(NOT KV_SOURCES)
    file(GLOB KV_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(x ${KV_EXCLUDE})
    list(REMOVE_ITEM KV_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT KV_SOURCES)
    set(KV_SOURCES ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(kv_${name} STATIC ${KV_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(kv_${name} PRIVATE ${KV_WARNINGS})
  kv_pgo_library(kv_${name} ${KV_PGO_FULL})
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

# kv_configuration_readers(<files...>): sources of the current folder that
# read TOML files at start-up or on a menu action, built at -Og: the TOML
# library's templates at -O2 with full debug information made them the
# slowest objects of the build (about twice -Og's time), and nothing in them
# runs on a hot path.
function(kv_configuration_readers)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-Og")
endfunction()

# kv_tests(<folder> [DEPS ...])
# Builds <folder>_tests from tests/<folder>/*.cpp and registers each case
# with CTest under the prefix "<folder>.". Cases in tests/<folder>/e2e/*.cpp
# (end-to-end: they boot guest programs) go into <folder>_e2e_tests with the
# same prefix and the CTest label "e2e". Both link every runtime library.
function(kv_tests name)
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB e2e_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.cpp)
  if(srcs)
    kv_test_binary(${name}_tests ${name} "" "${srcs}" "${KV_DEPS}")
  endif()
  if(e2e_srcs)
    kv_test_binary(${name}_e2e_tests ${name} "e2e" "${e2e_srcs}" "${KV_DEPS}")
  endif()
endfunction()

# kv_test_lazy_libs(): the object library kv_test_lazy_libs, one trampoline
# per function that libSDL2 and libOpenGL export and their resolver
# (tests/support/lazy_libs.cpp), so that a test binary loads each of them
# (and what they depend on) on its first call into it rather than at every
# start. Built on x86-64 Linux for those of the two that are shared
# libraries; elsewhere the test binaries link them as usual.
function(kv_test_lazy_libs)
  get_property(tried GLOBAL PROPERTY KV_TEST_LAZY_LIBS_TRIED)
  if(tried)
    return()
  endif()
  set_property(GLOBAL PROPERTY KV_TEST_LAZY_LIBS_TRIED ON)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64"
     OR NOT CMAKE_NM OR KV_FUZZ)
    return()
  endif()
  # Each library with the prefix of the functions taken from it.
  set(libs "")
  set(prefixes "")
  if(TARGET SDL2::SDL2)
    get_target_property(type SDL2::SDL2 TYPE)
    get_target_property(lib SDL2::SDL2 IMPORTED_LOCATION)
    if(type STREQUAL "SHARED_LIBRARY" AND lib)
      list(APPEND libs "${lib}")
      list(APPEND prefixes SDL_)
    endif()
  endif()
  if(OPENGL_opengl_LIBRARY)
    list(APPEND libs "${OPENGL_opengl_LIBRARY}")
    list(APPEND prefixes gl)
  endif()
  set(tables "")
  set(code "")
  set(entries "")
  set(n 0)
  set(found "")
  foreach(lib prefix IN ZIP_LISTS libs prefixes)
    if(NOT EXISTS "${lib}")
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only "${lib}"
                    OUTPUT_VARIABLE syms RESULT_VARIABLE rc ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${lib}" OUTPUT_VARIABLE dyn ERROR_QUIET)
    string(REGEX MATCH "SONAME +([^\n ]+)" _ "${dyn}")
    set(soname "${CMAKE_MATCH_1}")
    string(REGEX MATCHALL "[0-9a-f]+ T ${prefix}[A-Za-z0-9_]+" syms "${syms}")
    if(NOT rc EQUAL 0 OR NOT syms OR NOT soname)
      continue()
    endif()
    set(names "")
    set(slots "")
    set(i 0)
    foreach(line ${syms})
      string(REGEX REPLACE "^[0-9a-f]+ T " "" sym "${line}")
      string(APPEND names "  \"${sym}\",\n")
      string(APPEND code "  .globl ${sym}\n  .type ${sym}, @function\n${sym}:\n"
                         "  jmp *kv_lazy_slots_${n}+${i}*8(%rip)\n"
                         ".Lkv_lazy_${n}_${i}:\n  pushq $${n}*0x100000+${i}\n  jmp kv_lazy_common\n")
      string(APPEND slots "  .quad .Lkv_lazy_${n}_${i}\n")
      math(EXPR i "${i} + 1")
    endforeach()
    string(APPEND tables "static const char* const kv_lazy_names_${n}[] = {\n${names}};\n"
                         "asm(R\"(\n  .pushsection .data\n  .p2align 3\nkv_lazy_slots_${n}:\n${slots}  .popsection\n)\");\n"
                         "extern \"C\" void* kv_lazy_slots_${n}[] __asm__(\"kv_lazy_slots_${n}\");\n")
    list(APPEND found "${lib}")
    list(APPEND entries "  {\"${soname}\", kv_lazy_names_${n}, kv_lazy_slots_${n}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  if(n EQUAL 0)
    return()
  endif()
  list(JOIN entries "" entries)
  list(JOIN found " " found)
  set(out ${CMAKE_BINARY_DIR}/tests/lazy_libs_stubs.cpp)
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
"// Generated by cmake/KestrovanTargets.cmake from ${found}: the\n\
// trampolines of tests/support/lazy_libs.cpp, one per exported function.\n\
#include \"support/lazy_libs.h\"\n\
${tables}\
extern \"C\" const KvLazyLibrary kv_lazy_libraries[] = {\n${entries}};\n\
extern \"C\" const unsigned kv_lazy_library_count = ${n};\n\
asm(R\"(\n  .pushsection .text\n${code}  .popsection\n)\");\n")
  add_library(kv_test_lazy_libs OBJECT ${out} ${CMAKE_SOURCE_DIR}/tests/support/lazy_libs.cpp)
  target_include_directories(kv_test_lazy_libs PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(kv_test_lazy_libs PRIVATE ${KV_WARNINGS})
endfunction()

# The test program `target` loads SDL and OpenGL on its first call into them:
# the trampolines stand in for the libraries themselves, which --as-needed
# then leaves out of its list of libraries to load at start. zlib and the
# CHD codecs come from their static archives (where installed).
function(kv_test_loads_libs_lazily target)
  kv_test_lazy_libs()
  if(TARGET kv_test_lazy_libs)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:kv_test_lazy_libs>)
    target_link_options(${target} PRIVATE LINKER:--as-needed)
  endif()
  set_target_properties(${target} PROPERTIES KV_STATIC_CODECS ON)
endfunction()

function(kv_test_binary target prefix labels srcs deps)
  # run_folder.cpp starts each binary in a temporary folder of its own.
  add_executable(${target} ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/run_folder.cpp)
  kv_test_code(${target})
  kv_test_pch()
  target_precompile_headers(${target} REUSE_FROM kv_test_pch)
  target_link_libraries(${target} PRIVATE ${deps} kv_runtime GTest::gtest GTest::gmock
    GTest::gtest_main Threads::Threads)
  kv_test_loads_libs_lazily(${target})
  set(props "")
  if(labels)
    set(props PROPERTIES LABELS "${labels}")
  endif()
  # Tests that use guest programs depend on them being built first.
  if(TARGET kv_guest_all)
    add_dependencies(${target} kv_guest_all)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." DISCOVERY_TIMEOUT 60 ${props})
endfunction()
