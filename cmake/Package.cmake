# The Debian package: `make deb` (cpack -G DEB in the release build) writes
# <build>/deb/tavlin_<version>-<release>_<arch>.deb from what `cmake --install` installs, under
# /usr. The libraries it needs come from dpkg-shlibdeps. Its release number and maintainer are
# set in Install.cmake, which writes the changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delay effect module with a command-line host and LV2 plug-ins")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavlin delays audio by a set length, in milliseconds, samples or centimetres\n"
    "of sound travel, or by a host's input and output latency.\n"
    "\n"
    "tavlin-host runs audio files through the effect module, per channel if asked,\n"
    "and measures the offset between recordings of the same sound to line them up.\n"
    "The LV2 bundle brings the same effect to LV2 hosts as a mono and a stereo\n"
    "plug-in.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVLIN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVLIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion in share/bash-completion is read by bash-completion's loader.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# No maintainer scripts. CPack writes postinst and postrm scripts that run ldconfig for any
# library in a folder of /usr/lib, such as the module in /usr/lib/tavlin; none of the package's
# libraries is on the linker's path, and Debian runs ldconfig through a trigger anyway. CPack
# leaves them out when postinst and postrm are named here as scripts of the package's own;
# these names are of files that do not exist, so no script is packed (cpack notes each as a
# "#missing file").
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-scripts/postinst
                                       ${CMAKE_BINARY_DIR}/deb-scripts/postrm)
# lintian's overrides, each explained in the file, into the package alone.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/PackageExtras.cmake)
set(CPACK_TAVLIN_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/cmake/lintian-overrides)
include(CPack)
