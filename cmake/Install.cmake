# What `cmake --install <build> [--prefix P]` puts under the prefix (the one list of it, which
# README.md and docs/development.md point at):
#   bin/tavlin-host                                   the program
#   lib/tavlin/Tavlin.so                              its module (TAVLIN_MODULE_INSTALL_DIR)
#   lib/tavlin/tavlin-tags.so                         tavlin-host's tags through TagLib
#   lib/lv2/tavlin.lv2/                               the LV2 bundle (TAVLIN_LV2_INSTALL_DIR)
#   share/man/man1/tavlin-host.1.gz                   the manual page
#   share/bash-completion/completions/tavlin-host     the bash completion
#   share/doc/tavlin/                                 README, copyright, changelog
# The i386 build installs the module only; it has no tavlin-host and no bundle.

# Files are readable by all; only the program is executable (a module is loaded, not run).
set(tavlin_data_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS Tavlin LIBRARY DESTINATION ${TAVLIN_MODULE_INSTALL_DIR}
        PERMISSIONS ${tavlin_data_permissions})

if(TARGET tavlin-host)
  install(TARGETS tavlin-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # TagLib's side of tavlin-host, loaded when a file's tags need it: beside the module.
  install(TARGETS tavlin-tags LIBRARY DESTINATION ${TAVLIN_MODULE_INSTALL_DIR}
          PERMISSIONS ${tavlin_data_permissions})
  install(FILES ${CMAKE_SOURCE_DIR}/completion/tavlin-host.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME tavlin-host)
endif()

# Compressed with the same bytes on every build (-n: no name or time in the header).
find_program(TAVLIN_GZIP gzip REQUIRED)
set(tavlin_installed_files)
function(tavlin_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TAVLIN_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input} ${ARGN}
    VERBATIM)
  set(tavlin_installed_files ${tavlin_installed_files} ${output} PARENT_SCOPE)
endfunction()

# The manual page, made from the program's own option definitions by the tavlin-man target.
if(TARGET tavlin-man)
  set(man_page ${CMAKE_BINARY_DIR}/host/tavlin-host.1)
  tavlin_gzip(${man_page} ${CMAKE_BINARY_DIR}/doc/tavlin-host.1.gz tavlin-man)
  install(FILES ${CMAKE_BINARY_DIR}/doc/tavlin-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The package's changelog, in Debian's format, for this version.
set(TAVLIN_PACKAGE_RELEASE 1)
set(TAVLIN_PACKAGE_MAINTAINER "Tavlin developers <tavlin@example.org>")
string(TIMESTAMP tavlin_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
tavlin_gzip(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/copyright
              ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${tavlin_data_permissions})

add_custom_target(tavlin_install_files ALL DEPENDS ${tavlin_installed_files})
