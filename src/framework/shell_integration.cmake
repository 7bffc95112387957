# The tray icon (StatusNotifierItem + dbusmenu over GDBus) and the picture helpers it uses. Included from
# this folder's CMakeLists.txt.
target_sources(tessaro_framework PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/desktop_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
