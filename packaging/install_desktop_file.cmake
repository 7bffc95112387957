# Run at install time (install(CODE) in install.cmake sets TESSARO_TEMPLATE, TESSARO_MIME_TYPES, TESSARO_BINDIR,
# TESSARO_DATADIR): writes the .desktop file whose Exec names the program under the prefix in use now.
set(program "${CMAKE_INSTALL_PREFIX}/${TESSARO_BINDIR}/tessaro-desktop")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix ${CMAKE_INSTALL_PREFIX} holds a line break, which a .desktop file's Exec cannot carry")
endif()
# Exec as the Desktop Entry rules read it: "%" is written "%%"; a path with a reserved character is quoted,
# with the backslash, the double quote, the backquote and the dollar sign escaped by a backslash inside the
# quotes; last, the string value's own rule doubles every backslash ("$" thus becomes "\\$" in the file).
# NOTE: quoted only when it must be: xdg-open's generic mode (a desktop without its own opener) takes the
# first word of Exec as it stands and cannot run a quoted one.
string(REPLACE "%" "%%" TESSARO_EXEC "${program}")
if(TESSARO_EXEC MATCHES "[ \t\"'\\<>~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" TESSARO_EXEC "${TESSARO_EXEC}")
  foreach(reserved "\"" "`" "$")
    string(REPLACE "${reserved}" "\\${reserved}" TESSARO_EXEC "${TESSARO_EXEC}")
  endforeach()
  set(TESSARO_EXEC "\"${TESSARO_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" TESSARO_EXEC "${TESSARO_EXEC}")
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
