# Profile-guided optimisation of the runtime libraries, in two builds that
# `make PGO=1` drives (without it, the default, no profile is used):
# - KV_PGO_GENERATE=<dir>: the libraries are built instrumented, and target
#   kv_pgo_train runs the demo and the hot paths' benchmarks once, which
#   write the profile into <dir>.
# - KV_PGO_USE=<dir>: the libraries are built with that profile (more guest
#   speed on the demo, a few per cent at most: bench/pgo_gain_bench.py). A
#   library whose every mode the training runs (kv_library's PGO_FULL: guest
#   execution) is built wholly for its profile; in the others code the
#   training never ran is built as without a profile.
# Profile files are named by object path relative to each build's top, so
# the two builds' files match. A function whose code changed since the
# profile was taken is built without its profile; a profile taken anew
# reaches the objects that are rebuilt.
set(KV_PGO_GENERATE "" CACHE PATH "Build the runtime libraries instrumented, writing their profile here")
set(KV_PGO_USE "" CACHE PATH "Build the runtime libraries with the profile in this folder")
if(KV_PGO_GENERATE AND KV_PGO_USE)
  message(FATAL_ERROR "KV_PGO_GENERATE and KV_PGO_USE exclude each other")
endif()
if((KV_PGO_GENERATE OR KV_PGO_USE) AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(WARNING "Profile-guided builds need GCC; building without a profile")
  set(KV_PGO_GENERATE "")
  set(KV_PGO_USE "")
endif()

# The instrumented tree is only built to be trained: it carries no debug
# information, which leaves its code, and so its profile, as it was.
if(KV_PGO_GENERATE)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g0>)
endif()

# kv_pgo_library(<target> <full>): the runtime library <target> built as the
# settings above say; <full> true for a library built wholly for its profile.
function(kv_pgo_library target full)
  if(KV_PGO_GENERATE)
    target_compile_options(${target} PRIVATE -fprofile-generate=${KV_PGO_GENERATE} -fprofile-update=single
                                             -fprofile-prefix-path=${CMAKE_BINARY_DIR})
    target_link_options(${target} INTERFACE -fprofile-generate)
  elseif(KV_PGO_USE)
    if(NOT full)
      target_compile_options(${target} PRIVATE -fprofile-partial-training)
    endif()
    target_compile_options(${target} PRIVATE -fprofile-use=${KV_PGO_USE} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                                             -Wno-missing-profile -Wno-coverage-mismatch)
  endif()
endfunction()
