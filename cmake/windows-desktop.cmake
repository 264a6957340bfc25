# The Windows desktop: WebView2 from the restored SDK, the executable's resources (icon group
# from icons/, version block, manifest), a GUI-subsystem program, and the two packages users
# expect: a portable ZIP and an installer (NSIS).
enable_language(RC)

# WebView2.h asks for EventToken.h; MinGW-w64 spells it in lower case.
set(EKR_WV2_SHIM ${CMAKE_BINARY_DIR}/webview2-shim)
file(WRITE ${EKR_WV2_SHIM}/EventToken.h "#pragma once\n#include <eventtoken.h>\n")
add_library(ekr_webview2 INTERFACE)
target_include_directories(ekr_webview2 SYSTEM INTERFACE ${EKR_WV2_SHIM}
                           ${EKR_WEBVIEW2_DIR}/build/native/include)
set(EKR_WEBVIEW2_LOADER ${EKR_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EKR_ICO ${CMAKE_BINARY_DIR}/ekranolog.ico)
set(EKR_ICO_PNGS)
foreach(s ${EKR_ICON_SIZES})
  list(APPEND EKR_ICO_PNGS ${CMAKE_SOURCE_DIR}/icons/ekranolog-${s}.png)
endforeach()
add_custom_command(
  OUTPUT ${EKR_ICO}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/make_ico.py ${EKR_ICO} ${EKR_ICO_PNGS}
  DEPENDS ${EKR_ICO_PNGS} ${CMAKE_SOURCE_DIR}/cmake/make_ico.py
  VERBATIM)
add_custom_target(ekr_ico DEPENDS ${EKR_ICO})

set(EKR_VERSION_QUAD ${PROJECT_VERSION}.0)
string(REPLACE "." "," EKR_VERSION_COMMAS ${EKR_VERSION_QUAD})
set(EKR_MANIFEST ${CMAKE_BINARY_DIR}/ekranolog.manifest)
configure_file(${CMAKE_SOURCE_DIR}/src/shell/win32/ekranolog.manifest ${EKR_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/src/shell/win32/ekranolog.rc.in
               ${CMAKE_BINARY_DIR}/ekranolog.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/ekranolog.rc PROPERTIES
                            OBJECT_DEPENDS "${EKR_ICO};${EKR_MANIFEST}")

target_sources(ekranolog PRIVATE ${CMAKE_BINARY_DIR}/ekranolog.rc)
add_dependencies(ekranolog ekr_ico)
target_link_libraries(ekranolog PRIVATE ekr_webview2 shlwapi)
target_compile_definitions(ekranolog PRIVATE EKRANOLOG_HAVE_DESKTOP=1)
# No console window of its own.
set_target_properties(ekranolog PROPERTIES WIN32_EXECUTABLE ON)

# Packages: ekranolog.exe with WebView2's loader beside it, and the FFmpeg the tests use
# (restored by scripts/setup from npm, never committed) as bin\ffmpeg.exe with its licence
# texts in bin\licenses.
set(EKR_BUNDLED_FFMPEG_DIR
    ${CMAKE_SOURCE_DIR}/tests/windows/node_modules/@ffmpeg-installer/win32-x64
    CACHE PATH "Folder of the npm package whose ffmpeg.exe the Windows packages carry")
if(NOT EXISTS ${EKR_BUNDLED_FFMPEG_DIR}/ffmpeg.exe)
  message(STATUS "No ${EKR_BUNDLED_FFMPEG_DIR}/ffmpeg.exe: the packages cannot be made "
                 "(scripts/setup restores it)")
endif()
set(EKR_PKG ${CMAKE_BINARY_DIR}/package)
set(EKR_PKG_LICENSES ${EKR_PKG}/bin/licenses/README.txt)
set(EKR_PKG_FILES ${EKR_PKG}/ekranolog.exe ${EKR_PKG}/WebView2Loader.dll ${EKR_PKG}/README.txt
                  ${EKR_PKG}/bin/ffmpeg.exe ${EKR_PKG_LICENSES})
add_custom_command(
  OUTPUT ${EKR_PKG}/ekranolog.exe ${EKR_PKG}/WebView2Loader.dll ${EKR_PKG}/README.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EKR_PKG}/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ekranolog> ${EKR_PKG}/ekranolog.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${EKR_WEBVIEW2_LOADER} ${EKR_PKG}/WebView2Loader.dll
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt
          ${EKR_PKG}/README.txt
  DEPENDS ekranolog ${EKR_WEBVIEW2_LOADER} ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt
  VERBATIM)
add_custom_command(
  OUTPUT ${EKR_PKG}/bin/ffmpeg.exe ${EKR_PKG_LICENSES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EKR_PKG}/bin
  COMMAND ${CMAKE_COMMAND} -E copy ${EKR_BUNDLED_FFMPEG_DIR}/ffmpeg.exe ${EKR_PKG}/bin/ffmpeg.exe
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/windows/ffmpeg_notices.py
          ${EKR_BUNDLED_FFMPEG_DIR}/ffmpeg.exe ${EKR_BUNDLED_FFMPEG_DIR}/package.json
          ${EKR_PKG}/bin/licenses
  DEPENDS ${EKR_BUNDLED_FFMPEG_DIR}/ffmpeg.exe ${EKR_BUNDLED_FFMPEG_DIR}/package.json
          ${CMAKE_SOURCE_DIR}/packaging/windows/ffmpeg_notices.py
  VERBATIM)
set(EKR_ZIP ${CMAKE_BINARY_DIR}/ekranolog-${PROJECT_VERSION}-windows-x64.zip)
add_custom_command(
  OUTPUT ${EKR_ZIP}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${EKR_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${EKR_ZIP} --format=zip ekranolog.exe WebView2Loader.dll
          README.txt bin
  WORKING_DIRECTORY ${EKR_PKG}
  DEPENDS ${EKR_PKG_FILES}
  VERBATIM)
add_custom_target(package_zip DEPENDS ${EKR_ZIP})

find_program(EKR_MAKENSIS makensis)
if(EKR_MAKENSIS)
  # Not "setup" in the name: Windows would load compatibility shims into such a file.
  set(EKR_SETUP ${CMAKE_BINARY_DIR}/ekranolog-${PROJECT_VERSION}-win64.exe)
  add_custom_command(
    OUTPUT ${EKR_SETUP}
    COMMAND ${EKR_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DVERSION_QUAD=${EKR_VERSION_QUAD}
            -DSRC=${EKR_PKG} -DICON=${EKR_ICO} -DOUT=${EKR_SETUP}
            ${CMAKE_SOURCE_DIR}/packaging/windows/ekranolog.nsi
    DEPENDS ${EKR_PKG_FILES} ${EKR_ICO} ${CMAKE_SOURCE_DIR}/packaging/windows/ekranolog.nsi
    VERBATIM)
  add_custom_target(package_installer DEPENDS ${EKR_SETUP})
else()
  message(STATUS "No makensis: the installer target is not made (Debian package nsis)")
endif()
