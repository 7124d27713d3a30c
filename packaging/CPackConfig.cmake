# Two Debian packages, corvane-client and corvane-dev-server, and a source
# archive that builds and tests without git. Made by scripts/package.sh.
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages install under /usr; the source archive keeps the tree as it is.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackPerGenerator.cmake)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client devserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane developers <corvane-dev@corvane.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME corvane-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Its Tab completion works where bash-completion is installed.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "console client for the Corvane server\n\
corvane-client sends the Corvane server's requests (add, delete and list\n\
user accounts, log a preset user in or out, name the current user, create a\n\
validation report) over a ZeroMQ REQ socket and prints each reply. It runs\n\
as an interactive numbered menu, or takes the requests on its command line\n\
for scripts.")

set(CPACK_DEBIAN_DEVSERVER_PACKAGE_NAME corvane-dev-server)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_DEVSERVER_DESCRIPTION
    "development stand-in for the Corvane server\n\
corvane-dev-server answers the requests of corvane-client on a loopback\n\
ZeroMQ REP socket, keeping user accounts in memory with salted password\n\
hashes, so that the client can be tried and tested on a machine without\n\
the real server. It is not a replacement for the Corvane server.")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION})
# Regular expressions; [.] rather than an escaped dot, which CPack's own
# configuration file would read again.
set(CPACK_SOURCE_IGNORE_FILES
    "/[.]git/" "/[.]git$" "/build[^/]*/" "/[.]cache/" "~$" "[.]swp$" "/compile_commands[.]json$")

include(CPack)
