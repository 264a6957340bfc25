# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work), linked statically so the .exe runs without MinGW's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(EKR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${EKR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${EKR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${EKR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${EKR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's libstdc++.a also defines the type_info::operator== that C++23 makes inline
#, so the linker is told to take the first definition.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
# Tests run the cross-built programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
