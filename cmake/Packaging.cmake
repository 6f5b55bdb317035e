# Installation and the Debian package.
#   cmake --install <build> [--prefix DIR]   the station, the client tool, the headless test station
#                                            kx_faq_mock, the journal's command kx_faq_stats, the
#                                            client library (shared, static, header, pkg-config and
#                                            CMake files), alarm.mp3,
#                                            the desktop entry, the icon, the manual pages, the protocol
#                                            and journal documents and the Python client, in the usual
#                                            places
#   cpack -G DEB (in <build>)                the same files under /usr as kx-faq-server_<version>_<arch>.deb,
#                                            its dependencies found by dpkg-shlibdeps
include(CMakePackageConfigHelpers)

set(KX_DATA_DIR ${CMAKE_INSTALL_DATADIR}/kx_faq_server)
set(KX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxfaq_client)
set(KX_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING "Where the Python client kxfaq.py is installed")
# Installed programs find the client library relative to themselves, wherever the tree lands.
file(RELATIVE_PATH KX_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# The station and what it ships with (alarm.mp3 is looked up in share/kx_faq_server when it is not
# beside the executable).
if(TARGET kx_faq_server)
  install(TARGETS kx_faq_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES res/alarm.mp3 DESTINATION ${KX_DATA_DIR})
  install(FILES res/kx_faq_server.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES res/icons/kx_faq_server.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES res/icons/${size}x${size}/kx_faq_server.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# Programs of the client kit: the client tool, linked to the shared client library, and the
# headless station for client tests.
set(KX_MAN_PAGES kx_faq_client)
if(TARGET kx_faq_server)
  list(APPEND KX_MAN_PAGES kx_faq_server)
endif()
set_target_properties(kx_faq_client PROPERTIES INSTALL_RPATH "$ORIGIN/${KX_BIN_TO_LIB}")
install(TARGETS kx_faq_client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kx_faq_mock)
  install(TARGETS kx_faq_mock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND KX_MAN_PAGES kx_faq_mock)
endif()
# The journal's figures on the command line, for the station's operator (README and the statistics
# window point to it).
install(TARGETS kx_faq_stats RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
list(APPEND KX_MAN_PAGES kx_faq_stats)

# The client library: shared and static, its header, pkg-config file and CMake package.
install(TARGETS kxfaq_client kxfaq_client_static EXPORT kxfaq_clientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kxfaq/client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kxfaq)
install(EXPORT kxfaq_clientTargets NAMESPACE kxfaq:: DESTINATION ${KX_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/kxfaq_clientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/kxfaq_clientConfig.cmake INSTALL_DESTINATION ${KX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/kxfaq_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kxfaq_clientConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/kxfaq_clientConfigVersion.cmake DESTINATION ${KX_CMAKE_PACKAGE_DIR})
file(RELATIVE_PATH KX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KX_PC_TO_PREFIX "${KX_PC_TO_PREFIX}")
configure_file(cmake/kxfaq-client.pc.in ${CMAKE_BINARY_DIR}/packaging/kxfaq-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kxfaq-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python client, the protocol document and the manual pages (compressed, as Debian keeps them).
install(FILES clients/python/kxfaq.py DESTINATION ${KX_PYTHON_DIR})
install(FILES docs/protocol.md docs/journal.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(KX_MAN_OUTPUTS)
foreach(page ${KX_MAN_PAGES})
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/docs/man/${page}.1' > '${out}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.1 VERBATIM)
  list(APPEND KX_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(kx_man_pages ALL DEPENDS ${KX_MAN_OUTPUTS})
install(FILES ${KX_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx-faq-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR kx_faq_server)
set(CPACK_PACKAGE_CONTACT "kx_faq_server maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "answer station: client programs' questions answered by an operator")
set(CPACK_PACKAGE_DESCRIPTION "Client programs connect over TCP and send one question each: a picture
(one JPEG, or an animation of JPEG frames) and the kind of answer they need.
The station lists the waiting questions, calls the operator, shows the
picture and sends the operator's answer back to the client that asked.
This package holds the station, the client tool kx_faq_client, the headless
test station kx_faq_mock (answers by rules, for client tests and load tests),
kx_faq_stats (the figures of the station's answer journal), the client library
kxfaq_client (shared, static, header, pkg-config and CMake files) and the
Python client kxfaq.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
# Chinese texts need a CJK font; the sound of the alarms needs nothing beyond SDL's libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, pkg-config")
include(CPack)
