# add_disc_image(<name> VOLUME <id>
#                [FILES <dest>=<source>...]
#                [AUDIO <pcm-file> | tone:<hz>:<seconds> ...]
#                [XA <dest>=<channel>[+<channel>...] ...]
#                [SPLIT] [DEPENDS <targets or files>...])
#
# Packs files into a disc image at build time with kestrovan-mkdisc, in the
# current binary directory:
#   <name>.iso                      the data track, 2048-byte sectors
#   <name>.cue and <name>.bin       2352-byte Mode 2 Form 1 sectors, every
#                                   track in one file (audio with pregaps)
#   with SPLIT: <name>.cue and "<name> (Track NN).bin", one file per track
# <dest> is the path on the disc (ISO 9660 level 1 names, e.g. SYSTEM.CNF or
# DATA/LEVEL1.BIN); a relative <source> is taken from the current source
# directory. AUDIO adds CD-DA tracks 2, 3, ... in the order given, from raw
# 44100 Hz 16-bit stereo PCM or as a generated sine tone. XA adds an XA
# file of interleaved real-time audio sectors at <dest>, its channels 0, 1,
# ... in the order given, each tone:<format>:<hz>:<seconds> or
# pcm:<format>:<file> with <format> stereo (37800 Hz) or mono (18900 Hz).
# DEPENDS names the
# targets that build the sources (for example a guest program).
# Sets <name>_ISO, <name>_CUE and <name>_BIN (the list of .bin files) in the
# caller's scope, and makes the target <name>, part of kv_guest_all.
#
# The function is defined once tools/ is processed, so guest/ and tests/
# can call it.
include_guard(GLOBAL)

function(add_disc_image name)
  cmake_parse_arguments(D "SPLIT" "VOLUME" "FILES;AUDIO;XA;DEPENDS" ${ARGN})
  if(D_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_disc_image(${name}): unexpected arguments ${D_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT D_VOLUME)
    message(FATAL_ERROR "add_disc_image(${name}): VOLUME is required")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(iso ${dir}/${name}.iso)
  set(cue ${dir}/${name}.cue)
  set(args --volume ${D_VOLUME} --iso ${iso} --cue ${cue})
  set(inputs "")
  foreach(f IN LISTS D_FILES)
    string(FIND "${f}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "add_disc_image(${name}): FILES entry '${f}' is not <dest>=<source>")
    endif()
    string(SUBSTRING "${f}" 0 ${eq} dest)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${f}" ${from} -1 src)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args "${dest}=${src}")
    list(APPEND inputs ${src})
  endforeach()
  foreach(x IN LISTS D_XA)
    if(NOT x MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "add_disc_image(${name}): XA entry '${x}' is not <dest>=<channel>[+<channel>...]")
    endif()
    list(APPEND args --xa ${CMAKE_MATCH_1})
    string(REPLACE "+" ";" channels "${CMAKE_MATCH_2}")
    foreach(c IN LISTS channels)
      if(c MATCHES "^tone:(.+)$")
        list(APPEND args --xa-tone ${CMAKE_MATCH_1})
      elseif(c MATCHES "^pcm:(stereo|mono):(.+)$")
        set(fmt ${CMAKE_MATCH_1})
        get_filename_component(src "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND args --xa-pcm ${fmt}:${src})
        list(APPEND inputs ${src})
      else()
        message(FATAL_ERROR "add_disc_image(${name}): XA channel '${c}' is not tone:<format>:<hz>:<seconds> or pcm:<format>:<file>")
      endif()
    endforeach()
  endforeach()
  set(tracks 1)
  foreach(a IN LISTS D_AUDIO)
    if(a MATCHES "^tone:(.+)$")
      list(APPEND args --tone ${CMAKE_MATCH_1})
    else()
      get_filename_component(src "${a}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND args --audio ${src})
      list(APPEND inputs ${src})
    endif()
    math(EXPR tracks "${tracks} + 1")
  endforeach()
  set(bins "")
  if(D_SPLIT)
    list(APPEND args --split)
    foreach(t RANGE 1 ${tracks})
      if(t LESS 10)
        set(t "0${t}")
      endif()
      list(APPEND bins "${dir}/${name} (Track ${t}).bin")
    endforeach()
  else()
    set(bins ${dir}/${name}.bin)
  endif()
  set(dep_targets "")
  foreach(d IN LISTS D_DEPENDS)
    if(TARGET ${d})
      list(APPEND dep_targets ${d})
    else()
      get_filename_component(d "${d}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND inputs ${d})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${iso} ${cue} ${bins}
    COMMAND kestrovan-mkdisc ${args}
    DEPENDS kestrovan-mkdisc ${inputs}
    COMMENT "Building disc image ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${iso} ${cue} ${bins})
  if(dep_targets)
    add_dependencies(${name} ${dep_targets})
  endif()
  if(TARGET kv_guest_all)
    add_dependencies(kv_guest_all ${name})
  endif()
  set(${name}_ISO ${iso} PARENT_SCOPE)
  set(${name}_CUE ${cue} PARENT_SCOPE)
  set(${name}_BIN ${bins} PARENT_SCOPE)
endfunction()
