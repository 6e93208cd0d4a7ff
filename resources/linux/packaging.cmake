# The Debian package (`make package`, CPack's DEB generator): the files the
# installation puts in place, under /usr, with maintainer scripts that tell
# udev about the rule. Its name, version and home page come from the project;
# its dependencies are worked out by dpkg-shlibdeps from the libraries the
# programs link.

# postinst and postrm share one script: reload the rules and replay the USB
# devices' events, after installation and after removal.
set(KIVO_SCRIPT postinst)
set(KIVO_SCRIPT_ACTIONS configure)
configure_file(package/udev-refresh.in ${CMAKE_CURRENT_BINARY_DIR}/package/postinst @ONLY)
set(KIVO_SCRIPT postrm)
set(KIVO_SCRIPT_ACTIONS "remove|purge")
configure_file(package/udev-refresh.in ${CMAKE_CURRENT_BINARY_DIR}/package/postrm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KIVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KIVO update developers <maintainers@kivo.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update the firmware of a USB device in DFU mode")
# One line each, at most 80 characters, as Debian wants the long description.
set(CPACK_PACKAGE_DESCRIPTION
    "KIVO update is a desktop program that updates the firmware of one USB device"
    "attached in DFU mode (USB Device Firmware Upgrade 1.1). It lists the .dfu"
    "files of the attached device in a folder, erases the device, programs it and"
    "reads it back to compare it with the file byte by byte.\n"
    "The package also holds kivo-dfu, which makes .dfu files from raw binary and"
    "Intel HEX build output and shows what a .dfu file holds, and a udev rule that"
    "lets the user logged in at the computer open DFU devices without root.")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/package/postinst ${CMAKE_CURRENT_BINARY_DIR}/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
