# The Debian package, made by CPack's DEB generator from the install rules
# below: `cmake --workflow --preset package` configures, builds and packages
# in build/package (vonra_<version>_<arch>.deb).
#
#   /usr/bin/vonra, /usr/bin/vonrad
#   /usr/lib/systemd/user/vonraio.service   the agent's user unit, which
#                                           `vonra install` enables per user
#   /usr/share/applications/vonraio.desktop the dashboard's menu entry
#   /usr/share/icons/hicolor/32x32/apps/vonraio.png
#   /usr/share/man/man1/vonra.1.gz, vonrad.1.gz
#   the completions of bash, zsh and fish where each shell looks
#   /usr/share/doc/vonra/copyright, changelog.gz
#
# The files beside the programs are written by vonra-package-files
# (src/package_files) from the programs' own code. Depends comes from the
# programs' shared libraries (dpkg-shlibdeps).
include(GNUInstallDirs)

set(VONRA_PACKAGE_MAINTAINER "vonraio <support@vonra.io>" CACHE STRING
    "The Debian package's Maintainer: name <address>")
set(VONRA_PACKAGE_HOMEPAGE "https://vonra.io" CACHE STRING "The Debian package's Homepage")
set(VONRA_PACKAGE_COPYRIGHT "vonraio" CACHE STRING "The copyright holder the package names")
set(VONRA_PACKAGE_LICENSE "other" CACHE STRING "The license's short name in the package's copyright file")
set(VONRA_PACKAGE_LICENSE_TEXT "Distributed by vonraio under the terms it publishes." CACHE STRING
    "The license's text in the package's copyright file (one paragraph)")

set(files "${VONRA_PACKAGE_FILES_DIR}")
install(TARGETS vonra vonrad RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${files}/vonra.1.gz" "${files}/vonrad.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# Under the prefix's lib/, not its multiarch library folder: where the user
# managers look (/usr/lib/systemd/user).
install(FILES "${files}/vonraio.service" DESTINATION lib/systemd/user)
install(FILES "${files}/vonraio.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${files}/vonraio.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps")
install(FILES "${files}/vonra.bash" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME vonra)
install(FILES "${files}/_vonra" DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
install(FILES "${files}/vonra.fish" DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")

# The package's own documents. The change log's date is the time of
# configuring, or SOURCE_DATE_EPOCH when set (string(TIMESTAMP) reads it), so
# that a build can make the same package twice.
string(TIMESTAMP VONRA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CMAKE_CURRENT_LIST_DIR}/package/copyright.in" "${files}/copyright" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/package/changelog.in" "${files}/changelog" @ONLY)
execute_process(COMMAND gzip -9nkf "${files}/changelog" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${files}/copyright" "${files}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/vonra")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vonra)
set(CPACK_PACKAGE_VERSION "${VONRA_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VONRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vonraio agent: your AI machines, reachable from anywhere")
# The long description below the summary line, one string.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vonra keeps this machine reachable through the vonraio relay, without an
inbound port, so that its local AI services (Ollama, LM Studio, ComfyUI,
Jupyter, Open WebUI) and its SSH server can be used from anywhere.
vonrad runs the same agent in the background under a tray icon; 'vonra
install' starts it at every login of the user who runs it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VONRA_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vonra ssh runs the system's ssh client; the tray opens the dashboard and
# the log through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
