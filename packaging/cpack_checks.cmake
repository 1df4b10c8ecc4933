# Read by cpack before it makes a package. The Debian package's dependencies are found by
# dpkg-shlibdeps, from the libraries the programs link, with file telling the programs apart;
# without either, cpack would make a package that installs without its libraries, so none is
# made at all.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Only a program that may be run counts as found.
  cmake_policy(SET CMP0109 NEW)
  find_program(blobule_shlibdeps dpkg-shlibdeps NO_CACHE)
  find_program(blobule_file file NO_CACHE)
  if(NOT blobule_shlibdeps OR NOT blobule_file)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps (Debian's dpkg-dev) and file "
      "to find its dependencies; install them (sudo apt-get install dpkg-dev file), or run "
      "scripts/package.sh, which does")
  endif()
endif()
