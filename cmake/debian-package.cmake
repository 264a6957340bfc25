# The Debian package: what a desktop expects beside the two programs (AppStream metainfo,
# man page in English and Polish, copyright, changelog), and the target `package_deb`, which makes
# ekranolog_<version>_<arch>.deb in the build folder with CPack.
set(EKR_DEB_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(EKR_DEB_OUT ${CMAKE_BINARY_DIR}/debian-package)
# Who may copy Ekranolog, as AppStream names it; the words are in packaging/linux/copyright.
set(EKRANOLOG_LICENSE_SPDX "LicenseRef-proprietary")
# Who answers for the package; a build for a distribution passes its own.
set(EKRANOLOG_DEB_MAINTAINER "Ekranolog developers <maintainers@ekranolog.invalid>"
    CACHE STRING "The Debian package's Maintainer field")
# Software centres fetch screenshots from the web: the base address where
# main-window.png and settings.png are published.
# Without it the metainfo lists none.
set(EKRANOLOG_SCREENSHOT_BASE_URL "" CACHE STRING
    "Where the AppStream screenshots are published (empty: none listed)")

execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${EKR_DEB_OUT}/com.ekranolog.app.metainfo.xml
                -DVERSION=${PROJECT_VERSION} -DDATE=${EKRANOLOG_RELEASE_DATE}
                -DLICENSE=${EKRANOLOG_LICENSE_SPDX} -DSCREENSHOTS=${EKRANOLOG_SCREENSHOT_BASE_URL}
                -P ${EKR_DEB_DIR}/metainfo.cmake COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${EKR_DEB_DIR}/metainfo.cmake ${EKR_DEB_DIR}/com.ekranolog.app.metainfo.xml.in)
configure_file(${EKR_DEB_DIR}/ekranolog.1.in ${EKR_DEB_OUT}/ekranolog.1 @ONLY)
configure_file(${EKR_DEB_DIR}/ekranolog.pl.1.in ${EKR_DEB_OUT}/pl/ekranolog.1 @ONLY)

# A native package's changelog: one entry for this release, dated like the release.
execute_process(COMMAND date -u -R -d "${EKRANOLOG_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE EKR_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${EKR_DEB_OUT}/changelog.tmp
  "ekranolog (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Ekranolog ${PROJECT_VERSION}.\n\n"
  " -- ${EKRANOLOG_DEB_MAINTAINER}  ${EKR_RELEASE_RFC2822}\n")
configure_file(${EKR_DEB_OUT}/changelog.tmp ${EKR_DEB_OUT}/changelog COPYONLY)

# Debian keeps man pages and changelogs compressed, without a time stamp inside.
find_program(EKR_GZIP gzip REQUIRED)
set(EKR_DEB_GZ)
foreach(f ekranolog.1 pl/ekranolog.1 changelog)
  add_custom_command(
    OUTPUT ${EKR_DEB_OUT}/${f}.gz
    COMMAND ${EKR_GZIP} -9nkf ${EKR_DEB_OUT}/${f}
    DEPENDS ${EKR_DEB_OUT}/${f}
    VERBATIM)
  list(APPEND EKR_DEB_GZ ${EKR_DEB_OUT}/${f}.gz)
endforeach()
add_custom_target(ekr_deb_docs ALL DEPENDS ${EKR_DEB_GZ})
# The window's own man page is the same page.
foreach(d . pl)
  file(CREATE_LINK ekranolog.1.gz ${EKR_DEB_OUT}/${d}/${EKR_GTK_WINDOW}.1.gz SYMBOLIC)
endforeach()

# A stripped install (the package's) also drops the compiler's notes, as Debian's own
# packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(p bin/ekranolog bin/${EKR_GTK_WINDOW} libexec/ekranolog/ekranolog-region)
      if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${p}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${p}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()")
install(FILES ${EKR_DEB_OUT}/com.ekranolog.app.metainfo.xml DESTINATION share/metainfo)
install(FILES ${EKR_DEB_OUT}/ekranolog.1.gz ${EKR_DEB_OUT}/${EKR_GTK_WINDOW}.1.gz
        DESTINATION share/man/man1)
install(FILES ${EKR_DEB_OUT}/pl/ekranolog.1.gz ${EKR_DEB_OUT}/pl/${EKR_GTK_WINDOW}.1.gz
        DESTINATION share/man/pl/man1)
install(FILES ${EKR_DEB_DIR}/copyright ${EKR_DEB_OUT}/changelog.gz
        DESTINATION share/doc/ekranolog)
install(FILES ${EKR_DEB_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ekranolog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ekranolog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ekranolog")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EKRANOLOG_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from dpkg-shlibdeps; FFmpeg is a program we run, so it is named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
# System audio and microphones need a PulseAudio server (PipeWire's or PulseAudio's own),
# recording on Wayland the ScreenCast portal with a backend that offers it, the folder
# dialog of `serve` zenity, and drawing a region slop (X11) or slurp (wlroots desktops).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pipewire-pulse | pulseaudio, xdg-desktop-portal, xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr, zenity, slop, slurp")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "screen recorder with sound, for X11 and Wayland
Ekranolog records the whole desktop, one monitor, every monitor to its own
file, or one window, as H.264, H.265, VP9 or MPEG-4 in MP4, MKV or WebM,
with what the computer plays, a microphone, or both mixed. FFmpeg does the
recording; on Wayland the picture comes through the desktop's ScreenCast
portal.
.
Its interface, in Polish, is one page shown in a native window (WebKitGTK)
or, with `ekranolog serve`, in a browser on this computer. A tray icon
brings the window back and quits the program.")
include(CPack)

add_custom_target(package_deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  VERBATIM)
add_dependencies(package_deb ekranolog ${EKR_GTK_WINDOW} ekr_deb_docs)
if(TARGET ekranolog-region)
  add_dependencies(package_deb ekranolog-region)
endif()
