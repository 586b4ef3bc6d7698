# What `cmake --install` and the Debian package hold: the two programs, the
# DXtrade module, their manual pages and the example configuration. Test helpers and the static
# libraries stay in the build tree.
include(GNUInstallDirs)

install(TARGETS kestrel-tui kestrel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Loaded by kestrel-tui from ../lib/kestrel (relative to itself) on first use.
install(TARGETS kestrel_dxtrade_module LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrel)

# Debian wants manual pages gzipped; -n leaves out the name and time stamp so
# the same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_pages "")
foreach(page kestrel-tui.1 kestrel-sim.1)
  set(src ${CMAKE_SOURCE_DIR}/man/${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}
    COMMAND ${GZIP_PROGRAM} -9nf ${out}
    DEPENDS ${src}
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND man_pages ${out}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/config.example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-tui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrel maintainers <maintainers@users.noreply.c-seed-cc5e0dbf.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal trading client for DXtrade and TWS / IB Gateway")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrel-tui is a full-screen terminal client for trading stocks through a
DXtrade web platform or a logged-in TWS / IB Gateway: live account figures,
positions and orders, keyboard order entry, hotkeys, account switching with a
live-account guard and an SQLite journal of every order state. kestrel-sim, a
simulated broker on loopback, comes with it for rehearsals.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The DXtrade login lives in a Secret Service keyring.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, libsecret-tools")
# Depends comes from the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The default build carries debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)
include(CPack)

# Packs the build tree's programs into a throw-away folder and checks what a
# user would get. It builds nothing: the programs and pages must be there.
add_test(NAME package
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package-test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(package PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
