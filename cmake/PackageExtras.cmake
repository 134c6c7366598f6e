# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the Debian package before it is
# packed: what belongs to the package alone, not to `cmake --install`. lintian reads a
# package's overrides from usr/share/lintian/overrides/<package>.
set(overrides ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
file(COPY_FILE ${CPACK_TAVLIN_LINTIAN_OVERRIDES} ${overrides}/${CPACK_PACKAGE_NAME})
file(CHMOD ${overrides}/${CPACK_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
