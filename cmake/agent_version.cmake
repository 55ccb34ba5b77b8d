# Writes agent_version.h from agent_version.h.in with the project version and
# `git describe` of the checkout, at every build (the file is only rewritten
# when its text changes, so an unchanged version compiles nothing again).
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=... [-DGIT_EXECUTABLE=...]
#         -P agent_version.cmake
set(AGENT_GIT_DESCRIBE "")
set(AGENT_GIT_REVISION "")
# A tarball has no .git and so no describe.
if(GIT_EXECUTABLE AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE AGENT_GIT_DESCRIBE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE AGENT_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(AGENT_GIT_REVISION STREQUAL "")
  set(AGENT_GIT_REVISION unknown)
endif()
configure_file(${SOURCE_DIR}/cmake/agent_version.h.in ${OUTPUT} @ONLY)
