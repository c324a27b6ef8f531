# What `cmake --install` puts beside the executables, and the Debian package made from all of it
# (scripts/package). The package takes whatever is installed, so new install rules need nothing here.
include(GNUInstallDirs)

set(QIV2_WEB_ADDRESS "https://qiv2.example.org")
set(QIV2_MAINTAINER "Qiv2 developers <qiv2@example.org>")

# Launcher, icon theme, software-centre metadata
install(FILES resources/qiv2.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(packaging/org.example.qiv2.metainfo.xml.in ${PROJECT_BINARY_DIR}/org.example.qiv2.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.example.qiv2.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(QIV2_ICON_SVG ${PROJECT_SOURCE_DIR}/resources/icons/qiv2.svg)
install(FILES ${QIV2_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
add_executable(qiv2-svg-to-png packaging/SvgToPng.cpp)
target_link_libraries(qiv2-svg-to-png PRIVATE Qt6::Gui Qt6::Svg)
set(QIV2_ICON_PNGS)
foreach(size 48 256)
    set(dir ${PROJECT_BINARY_DIR}/icons/${size}x${size})
    add_custom_command(OUTPUT ${dir}/qiv2.png
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND qiv2-svg-to-png ${QIV2_ICON_SVG} ${size} ${dir}/qiv2.png
        DEPENDS qiv2-svg-to-png ${QIV2_ICON_SVG}
        COMMENT "Rendering the ${size} pixel icon" VERBATIM)
    list(APPEND QIV2_ICON_PNGS ${dir}/qiv2.png)
    install(FILES ${dir}/qiv2.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(qiv2-icons ALL DEPENDS ${QIV2_ICON_PNGS})

# Debian's documentation files: the licence as a machine-readable copyright file, and the changelog
# compressed the way Debian wants it (gzip -9, no name or time stamp, so builds are reproducible).
file(READ LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(QIV2_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\n(Permission)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " QIV2_LICENSE_TEXT " ${licence}")
configure_file(packaging/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/doc/changelog
    COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS packaging/changelog VERBATIM)
add_custom_target(qiv2-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qiv2)

# qiv2-cli serve: the system service (not enabled), its system user (made by systemd-sysusers from the
# package's postinst), and the alert rules and dashboard for Prometheus and Grafana.
install(FILES packaging/qiv2-exporter.service DESTINATION lib/systemd/system)
install(FILES packaging/qiv2-exporter.sysusers DESTINATION lib/sysusers.d RENAME qiv2.conf)
install(FILES contrib/prometheus/qiv2.rules.yml contrib/grafana/qiv2-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qiv2)

# The package. Linked libraries come from the binaries (dpkg-shlibdeps); what Qt loads at run time
# without linking it is listed here, with the package that holds it.
set(QIV2_RUNTIME_PACKAGES
    libqt6svg6 # the SVG image and icon-engine plugins: faces and icons
    libqt6gui6 # the xcb platform plugin and the X libraries it needs
    qt6-wayland # the Wayland platform plugin: a native window in a Wayland session
    libsecret-1-0 # the desktop keyring: QtKeychain loads libsecret at run time
    libqt6sql6-sqlite # the SQLite driver plugin of the readings history
)
list(JOIN QIV2_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Without the system's root certificates no server's certificate can be verified; without xdg-open the
# help document (and later the browser sign-in) cannot be opened.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, xdg-utils")
# A Secret Service, for "keep passwords in the desktop keyring" ([Secrets] Store=keyring)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qiv2)
set(CPACK_PACKAGE_VENDOR "The Qiv2 developers")
set(CPACK_PACKAGE_CONTACT "${QIV2_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop monitor of IMAP mailbox quotas
Qiv2 watches the storage quota of several IMAP mailboxes (your own, a
family's, a small office's) and tells you before one fills up and starts
bouncing mail. It logs in to each server in turn, asks for the quota of the
inbox and shows used size, limit and percentage, with a desktop notification
when a mailbox passes the threshold. It can live in the tray and start at
login.

qiv2-cli runs the same checks for scripts, cron and monitoring systems, with
table, JSON, monitoring-plugin and Prometheus output, and serves them as a
Prometheus exporter (a systemd unit, alert rules and a Grafana dashboard
are included).")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QIV2_WEB_ADDRESS}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
include(CPack)
