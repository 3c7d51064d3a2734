# Writes OUT with the source revision the build is made from:
#   #define KV_BUILD_REVISION "<seven hex digits>"
# The file is only rewritten when the revision changed, so an unchanged tree
# rebuilds nothing. Without git (or outside a checkout) the revision reads
# "0000000".
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000")
endif()
set(text "#define KV_BUILD_REVISION \"${rev}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
