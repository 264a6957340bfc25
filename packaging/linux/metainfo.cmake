# Writes the AppStream metainfo (cmake -P): OUT, VERSION, DATE, LICENSE, and SCREENSHOTS, the
# base address where main-window.png and settings.png are published (empty: none listed,
# since software centres fetch them from the web).
set(EKR_METAINFO_SCREENSHOTS "")
if(SCREENSHOTS)
  string(REGEX REPLACE "/+$" "" base "${SCREENSHOTS}")
  string(REPLACE "&" "&amp;" base "${base}")
  string(REPLACE "<" "&lt;" base "${base}")
  set(EKR_METAINFO_SCREENSHOTS "
  <screenshots>
    <screenshot type=\"default\">
      <caption>The main window: what to record, its preview, the video format, the sound and the record button</caption>
      <caption xml:lang=\"pl\">Okno główne: co nagrywać, podgląd, format wideo, dźwięk i przycisk nagrywania</caption>
      <image>${base}/main-window.png</image>
    </screenshot>
    <screenshot>
      <caption>The settings: where recordings are saved and how they are named</caption>
      <caption xml:lang=\"pl\">Ustawienia: gdzie zapisywać nagrania i jak je nazywać</caption>
      <image>${base}/settings.png</image>
    </screenshot>
  </screenshots>")
endif()
set(PROJECT_VERSION "${VERSION}")
set(EKRANOLOG_RELEASE_DATE "${DATE}")
set(EKRANOLOG_LICENSE_SPDX "${LICENSE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.ekranolog.app.metainfo.xml.in ${OUT} @ONLY)
