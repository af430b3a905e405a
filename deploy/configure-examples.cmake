# Writes the example deployment files from their templates with the paths of
# one install prefix: at build time into the build folder (the tests use those)
# and again by `cmake --install`, for the prefix actually installed to.
#
# In:  WHARFD_DEPLOY_SOURCE (this folder), WHARFD_DEPLOY_OUTPUT (where to write),
#      WHARFD_PREFIX, WHARFD_SBINDIR_RELATIVE (absolute also accepted).
if(IS_ABSOLUTE "${WHARFD_SBINDIR_RELATIVE}")
  set(WHARFD_SBINDIR "${WHARFD_SBINDIR_RELATIVE}")
else()
  set(WHARFD_SBINDIR "${WHARFD_PREFIX}/${WHARFD_SBINDIR_RELATIVE}")
endif()
file(READ "${WHARFD_DEPLOY_SOURCE}/unit-hardening.inc" WHARFD_HARDENING)
# "## " lines speak about the fragment itself, not to the reader of a unit.
string(REGEX REPLACE "## [^\n]*\n" "" WHARFD_HARDENING "${WHARFD_HARDENING}")
string(STRIP "${WHARFD_HARDENING}" WHARFD_HARDENING)
file(GLOB templates "${WHARFD_DEPLOY_SOURCE}/*.in")
foreach(template ${templates})
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${WHARFD_DEPLOY_OUTPUT}/${name}" @ONLY)
endforeach()
foreach(plain wharfd.socket pam.ftp)
  configure_file("${WHARFD_DEPLOY_SOURCE}/${plain}" "${WHARFD_DEPLOY_OUTPUT}/${plain}" COPYONLY)
endforeach()
