# Writes revision.h with eight hex digits of the source revision (00000000 outside git).
execute_process(COMMAND git -C ${SRC} rev-parse --short=8 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "00000000")
endif()
string(SUBSTRING "${rev}00000000" 0 8 rev)
set(content "#pragma once\n#define KESTREL_REVISION \"${rev}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
