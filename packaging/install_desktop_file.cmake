# Run at install time (install(CODE) in install.cmake sets TESSARO_TEMPLATE, TESSARO_MIME_TYPES, TESSARO_BINDIR,
# TESSARO_DATADIR): writes the .desktop file whose Exec names the program under the prefix in use now.
set(program "${CMAKE_INSTALL_PREFIX}/${TESSARO_BINDIR}/tessaro-desktop")
if(program MATCHES "[\"`$\\%]")
  message(FATAL_ERROR "the install prefix ${CMAKE_INSTALL_PREFIX} holds a character that a .desktop file's Exec cannot carry")
endif()
# NOTE: quoted only when it must be: xdg-open's generic mode (a desktop without its own opener) takes the
# first word of Exec as it stands and cannot run a quoted one.
if(program MATCHES "[ \t]")
  set(TESSARO_EXEC "\"${program}\"")
else()
  set(TESSARO_EXEC "${program}")
endif()
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TESSARO_DATADIR}/applications")
message(STATUS "Installing: ${folder}/tessaro-desktop.desktop")
configure_file("${TESSARO_TEMPLATE}" "${folder}/tessaro-desktop.desktop" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}/tessaro-desktop.desktop")

# A direct install refreshes the desktop's caches where the tools exist; a package leaves that to dpkg's
# triggers, and a user's ~/.local has no icon theme index to refresh.
if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${folder}")
  endif()
  set(hicolor "${CMAKE_INSTALL_PREFIX}/${TESSARO_DATADIR}/icons/hicolor")
  find_program(update_icon_cache gtk-update-icon-cache)
  if(update_icon_cache AND EXISTS "${hicolor}/index.theme")
    execute_process(COMMAND "${update_icon_cache}" -q -t "${hicolor}")
  endif()
endif()
