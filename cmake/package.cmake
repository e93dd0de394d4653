# The Debian package: "cpack -G DEB" in the build tree (scripts/package.sh).
# CPack's DEB generator packs the program this tree has already built, so
# the test command builds the package without a second compile (a debian/
# folder for dpkg-buildpackage would build everything again in its own
# tree). The maintainer scripts in install/debian make the state and keys.
#
# Layout (docs/deploying.md): the program folder is /var/lib/quorvel (the
# relay writes its raw copy beside the program, so the program folder holds
# state too); _private holds the templates from the package and the state
# that postinst and the program make.
if(NOT TARGET quorvel.cgi)
  return()
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/src/frame/install_check.h QUORVEL_VERSION_LINE
  REGEX "kProgramVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" QUORVEL_VERSION "${QUORVEL_VERSION_LINE}")

set(QUORVEL_FOLDER /var/lib/quorvel)
set(QUORVEL_TEMPLATES HostInfo.htm ServerConfig.htm Userlist.htm filestatus.htm graphic.htm
  log.htm password.htm response.htm status.htm userdata.htm factor.htm factorcode.htm audit.htm
  import.htm)
list(TRANSFORM QUORVEL_TEMPLATES PREPEND ${PROJECT_SOURCE_DIR}/install/_private/)

install(TARGETS quorvel.cgi quorvel-tls DESTINATION ${QUORVEL_FOLDER}
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${QUORVEL_TEMPLATES} DESTINATION ${QUORVEL_FOLDER}/_private
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES install/_private/settings.inf DESTINATION /usr/share/quorvel
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES install/web/apache.conf DESTINATION /etc/apache2/conf-available
  RENAME quorvel.conf COMPONENT package EXCLUDE_FROM_ALL)
install(FILES install/web/nginx.conf DESTINATION /etc/nginx/snippets
  RENAME quorvel.conf COMPONENT package EXCLUDE_FROM_ALL)
install(FILES install/web/lighttpd.conf DESTINATION /etc/lighttpd/conf-available
  RENAME 50-quorvel.conf COMPONENT package EXCLUDE_FROM_ALL)
install(FILES docs/deploying.md docs/settings.md docs/relay-clients.md docs/second-factor.md
  DESTINATION /usr/share/doc/quorvel COMPONENT package EXCLUDE_FROM_ALL)

# Debian keeps manual pages compressed; -n leaves the time out, so the
# same page packs to the same bytes.
add_custom_command(OUTPUT quorvel.cgi.8.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/install/quorvel.cgi.8 > quorvel.cgi.8.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/install/quorvel.cgi.8)
add_custom_target(quorvel_man ALL DEPENDS quorvel.cgi.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/quorvel.cgi.8.gz DESTINATION /usr/share/man/man8
  COMPONENT package EXCLUDE_FROM_ALL)

# The test command has built the tree already; packing must not walk every
# target again (the program, its TLS helper and the page are all it takes).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${QUORVEL_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvel maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "web manager of a secure messaging server and HTTP-to-SMTP relay (CGI)")
set(CPACK_PACKAGE_DESCRIPTION
  "quorvel.cgi runs under Apache (mod_cgid), nginx with fcgiwrap or lighttpd.\nConfiguration snippets for each are installed, not enabled.")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL package)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quorvel;package;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# quorvel.cgi is linked statically and needs no shared library; its TLS
# helper quorvel-tls is linked against Debian's OpenSSL, so that OpenSSL's
# security updates reach it. dpkg-shlibdeps reads the versions the helper
# needs from its symbols (libc6 and libssl3), as they are on the machine
# that builds the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | nginx-light | nginx | lighttpd, fcgiwrap")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/install/debian/postinst
  ${PROJECT_SOURCE_DIR}/install/debian/postrm
  ${PROJECT_SOURCE_DIR}/install/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# gzip packs in a fraction of xz's time; the package is small either way.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
