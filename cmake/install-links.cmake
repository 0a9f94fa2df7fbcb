# Runs inside `cmake --install`, after the executables are in place: the
# sbin symbolic link (relative, so the tree can move) and the example sshd
# drop-in naming that link. CMAKE_INSTALL_PREFIX is the install-time prefix.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(RELATIVE_PATH _rel "${CMAKE_INSTALL_PREFIX}/${KORVID_SBINDIR}" "${CMAKE_INSTALL_PREFIX}/${KORVID_LIBEXEC}")
file(MAKE_DIRECTORY "${_root}/${KORVID_SBINDIR}")
message(STATUS "Installing: ${_root}/${KORVID_SBINDIR}/korvidhelper -> ${_rel}/korvidhelper")
file(CREATE_LINK "${_rel}/korvidhelper" "${_root}/${KORVID_SBINDIR}/korvidhelper" SYMBOLIC)

file(READ "${KORVID_SOURCE_DIR}/doc/examples/korvidhelper.conf.in" _conf)
string(REPLACE "@KORVID_SBIN_PATH@" "${CMAKE_INSTALL_PREFIX}/${KORVID_SBINDIR}/korvidhelper" _conf "${_conf}")
set(_dropin "${_root}/${KORVID_DOCDIR}/examples/korvidhelper.conf")
message(STATUS "Installing: ${_dropin}")
file(WRITE "${_dropin}" "${_conf}")
file(CHMOD "${_dropin}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
