# Writes agent_version.h from agent_version.h.in with the project version and
# `git describe` of the checkout, at every build (the file is only rewritten
# when its text changes, so an unchanged version compiles nothing again).
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=... [-DGIT_EXECUTABLE=...]
#         -P agent_version.cmake
# It also writes package_version beside it: the Debian package's version,
# the one --version prints, so the package and the binary never disagree. A
# snapshot sorts below the release it leads to (dpkg reads "~" as less than
# nothing) and above the release before it:
#   on the tag v<project version>, clean:                0.1.0-1
#   no tag v<project version> yet, N commits in all:     0.1.0~git<N>.<hash>-1
#   N commits past the tag v<project version> (the
#   project version not raised after the release yet):   0.1.0+git<N>.<hash>-1
#   with uncommitted changes: .dirty after the hash, and on the tag itself
#   0.1.0+git0.<hash>.dirty-1
#   without a checkout (a tarball):                      0.1.0-1
# Raise the project version in CMakeLists.txt right after tagging a release:
# the snapshots then lead to the next one.
cmake_minimum_required(VERSION 3.25)
set(AGENT_GIT_DESCRIBE "")
set(AGENT_GIT_REVISION "")
set(AGENT_PACKAGE_VERSION ${PROJECT_VERSION})
# A tarball has no .git and so no describe.
if(GIT_EXECUTABLE AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE AGENT_GIT_DESCRIBE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE AGENT_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(hash ${AGENT_GIT_REVISION})
  # Commits since the release tag of this version, or since the beginning.
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match v${PROJECT_VERSION}
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE tag_describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(tag_describe MATCHES "-([0-9]+)-g[0-9a-f]+$")
    set(count ${CMAKE_MATCH_1})
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(hash AND count MATCHES "^[0-9]+$")
    set(dirty "")
    if(AGENT_GIT_DESCRIBE MATCHES "-dirty$")
      set(dirty ".dirty")
    endif()
    if(NOT tag_describe)
      string(APPEND AGENT_PACKAGE_VERSION "~git${count}.${hash}${dirty}")
    elseif(NOT count STREQUAL "0" OR dirty)
      string(APPEND AGENT_PACKAGE_VERSION "+git${count}.${hash}${dirty}")
    endif()
  endif()
endif()
if(AGENT_GIT_REVISION STREQUAL "")
  set(AGENT_GIT_REVISION unknown)
endif()
# The Debian revision: the package is built from this tree as it stands.
string(APPEND AGENT_PACKAGE_VERSION "-1")
configure_file(${SOURCE_DIR}/cmake/agent_version.h.in ${OUTPUT} @ONLY)
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(CONFIGURE OUTPUT ${output_dir}/package_version CONTENT "@AGENT_PACKAGE_VERSION@\n" @ONLY)
