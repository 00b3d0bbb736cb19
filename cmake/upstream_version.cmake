# The project version that a package version stands for: its leading x.y.z.
# Whatever a derivative or a rebuild appends (a binNMU's +b1, a stable
# update's +deb12u1, a backport's ~bpo12+1, ubuntu1) follows it and starts
# with +, ~ or a letter; a further digit or dot would make it another version.
#
#   include(upstream_version) then hostlayer_upstream_version(VERSION OUT):
#     OUT is the x.y.z of VERSION, or empty when VERSION carries none.
#   cmake -DPACKAGE_VERSION=VERSION -P cmake/upstream_version.cmake:
#     prints the x.y.z, or fails naming VERSION (scripts/package asks so).
function(hostlayer_upstream_version version out)
  if(version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)([+~A-Za-z].*)?$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  hostlayer_upstream_version("${PACKAGE_VERSION}" upstream)
  if(NOT upstream)
    message(FATAL_ERROR "'${PACKAGE_VERSION}' does not start with a version x.y.z")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${upstream}")
endif()
