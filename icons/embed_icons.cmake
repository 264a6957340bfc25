# Writes the C++ table of the application icon PNGs (ekr::shell::app_icon_pngs).
#   cmake -DOUT=file.cpp -DDIR=icons "-DSIZES=16 24 ..." -P embed_icons.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/byte_array.cmake)
string(REPLACE " " ";" SIZES "${SIZES}")
set(body "// Generated at build time from icons/.\n#include \"shell/gtk/icons.hpp\"\n\nnamespace ekr::shell {\nnamespace {\n")
set(table "")
foreach(s ${SIZES})
  ekr_byte_array(${DIR}/ekranolog-${s}.png png${s} decl len)
  string(APPEND body "${decl}")
  string(APPEND table "      {${s}, std::string_view(reinterpret_cast<const char*>(png${s}), ${len})},\n")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const IconPng> app_icon_pngs() {\n  static const IconPng table[] = {\n${table}  };\n  return table;\n}\n}  // namespace ekr::shell\n")
ekr_write_if_changed(${OUT} "${body}")
