# Run by cmake -P: writes OUTPUT, a header defining VELMORA_BUILD_ID, the first 16 hex digits
# of the SHA-256 of the files in INPUTS (separated by |) and their names: what the library and
# the jar of one build share (RESOURCE holds the id alone, for the jar), and two builds of other sources do not. Rewrites it only when the
# id changes, so that an unchanged build compiles nothing again.
string(REPLACE "|" ";" inputs "${INPUTS}")
list(SORT inputs)
set(digests "${VERSION}")
foreach(input IN LISTS inputs)
  file(SHA256 ${input} digest)
  string(APPEND digests "${input} ${digest}\n")
endforeach()
string(SHA256 id "${digests}")
string(SUBSTRING ${id} 0 16 id)
set(content "#define VELMORA_BUILD_ID \"${id}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
if(NOT EXISTS ${RESOURCE} OR NOT old STREQUAL content)
  file(WRITE ${RESOURCE} "${id}\n")
endif()
file(TOUCH ${STAMP})
