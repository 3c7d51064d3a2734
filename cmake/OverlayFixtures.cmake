# Native overlay fixture modules for tests, built from C like the overlay
# toolchain's output.
#
# kv_overlay_fixture_module(<target> NAME <file stem> SOURCE <c file>
#                           [ABI <n>] [FOR <test target>] [DEFS <def>...])
# Builds <binary dir>/fixtures/<target>/<NAME>.so with `overlay_abi` answering
# ABI (21 unless given; 20 makes a stale module). FOR names the test binary
# that needs it built first; DEFS are compile definitions of the source's own
# switches. Sets <target>_PATH in the caller's scope.
function(kv_overlay_fixture_module target)
  cmake_parse_arguments(F "" "NAME;SOURCE;ABI;FOR" "DEFS" ${ARGN})
  if(NOT F_ABI)
    set(F_ABI 21)
  endif()
  get_filename_component(src ${F_SOURCE} ABSOLUTE)
  get_filename_component(src_dir ${src} DIRECTORY)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/fixtures/${target})
  add_library(${target} MODULE ${src})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${F_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${out_dir}
    C_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${src_dir})
  target_compile_definitions(${target} PRIVATE KV_FIXTURE_ABI=${F_ABI} ${F_DEFS})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(F_FOR AND TARGET ${F_FOR})
    add_dependencies(${F_FOR} ${target})
  endif()
  set(${target}_PATH ${out_dir}/${F_NAME}.so PARENT_SCOPE)
endfunction()
