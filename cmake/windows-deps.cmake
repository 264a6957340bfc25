# Third-party libraries for the MinGW cross build. Debian ships them for Linux only, so the
# Windows build uses their headers alone: nlohmann/json, fmt and spdlog from the host's
# include folder (each header-only capable), and the single-file cpp-httplib from Debian's
# source package (the installed httplib.h is the split declaration-only header).
# Host headers are reached through a folder of links, so the host's C library headers never
# enter the Windows build.
set(EKR_HTTPLIB_DIR "" CACHE PATH "Folder with the single-file httplib.h (Debian source package)")
if(NOT EXISTS "${EKR_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "EKR_HTTPLIB_DIR must name a folder holding the single-file httplib.h "
                      "(scripts/test-windows unpacks it from Debian's cpp-httplib source)")
endif()

set(EKR_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-deps-include)
file(MAKE_DIRECTORY ${EKR_WIN_INCLUDE})
foreach(dir nlohmann spdlog fmt)
  if(NOT EXISTS ${EKR_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${EKR_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
configure_file(${EKR_HTTPLIB_DIR}/httplib.h ${EKR_WIN_INCLUDE}/httplib.h COPYONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${EKR_WIN_INCLUDE})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${EKR_WIN_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY)

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${EKR_WIN_INCLUDE})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

# What the Windows platform layer calls, and the Windows version it targets (10).
# _POSIX_THREAD_SAFE_FUNCTIONS gives the core MinGW's gmtime_r/localtime_r.
add_library(ekr_windows_system INTERFACE)
target_compile_definitions(ekr_windows_system INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
target_link_libraries(ekr_windows_system INTERFACE ole32 oleaut32 uuid propsys shell32 advapi32
  user32 gdi32 ws2_32 bcrypt)

# GoogleTest built from Debian's sources with the cross compiler.
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
