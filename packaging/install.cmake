# Installing the program: `cmake --install build` (prefix /usr/local; `--prefix ~/.local` for one user), and a
# Debian package of the same files: `cmake --build build --target package` (CPack, into build/).
#
#   bin/tessaro-desktop
#   share/applications/tessaro-desktop.desktop      Exec names the installed program; the edition's URL scheme
#                                                   is declared as x-scheme-handler, so its links start or reach it
#   share/icons/hicolor/<N>x<N>/apps/tessaro-desktop.png
#   share/doc/tessaro-desktop/zh-CN.rtf             the licence
include(GNUInstallDirs)

set(tessaro_config_dir ${CMAKE_SOURCE_DIR}/config)
file(READ ${tessaro_config_dir}/tessaro.conf.json tessaro_config_json)

# The URL schemes of the deep-link settings become the .desktop file's x-scheme-handler types.
string(JSON scheme_count LENGTH "${tessaro_config_json}" plugins deep-link desktop schemes)
set(TESSARO_MIME_TYPES "")
math(EXPR last_scheme "${scheme_count} - 1")
foreach(i RANGE ${last_scheme})
  string(JSON scheme GET "${tessaro_config_json}" plugins deep-link desktop schemes ${i})
  string(APPEND TESSARO_MIME_TYPES "x-scheme-handler/${scheme};")
endforeach()

install(TARGETS tessaro-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The program icon at the hicolor sizes (128x128@2x is the 256-pixel picture).
foreach(size 16 32 48 64 128 512)
  install(FILES ${tessaro_config_dir}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tessaro-desktop.png)
endforeach()
install(FILES ${tessaro_config_dir}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tessaro-desktop.png)

string(JSON licence_file GET "${tessaro_config_json}" bundle licenseFile)
install(FILES ${tessaro_config_dir}/${licence_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaro-desktop)

# The .desktop file is written at install time: only then is the prefix known (`--prefix` may change it).
# It comes after the icons, so the caches it refreshes see them.
install(CODE "
  set(TESSARO_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/tessaro-desktop.desktop.in\")
  set(TESSARO_MIME_TYPES \"${TESSARO_MIME_TYPES}\")
  set(TESSARO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TESSARO_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/install_desktop_file.cmake\")")

# --- The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brantel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessaro 桌面端同步与直传客户端")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Brantel)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The page's default language is zh-CN: without a CJK font every text is a row of boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
find_program(TESSARO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESSARO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the libraries the program links, with their versions
else()
  message(STATUS "dpkg-shlibdeps is missing (package dpkg-dev): a Debian package built here would list no dependencies")
endif()
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
if(TESSARO_AUTOMATION OR TESSARO_DEV_BUILD)
  message(STATUS "This build accepts automation or trusts the development CA: build a package from a release configuration")
endif()
include(CPack)
