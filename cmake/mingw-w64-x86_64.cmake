# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# so that std::thread and std::mutex work through winpthreads):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# The programs link the GCC runtime, libstdc++ and winpthreads statically and
# so need only Windows' own DLLs. Tests run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMEWAY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMEWAY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMEWAY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMEWAY_MINGW_TRIPLE}-windres)

# Only the toolchain's own folder and LUMEWAY_WINDOWS_DEPS (the prefix of
# the libraries built from source for Windows) hold Windows libraries and
# headers; never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMEWAY_MINGW_TRIPLE} ${LUMEWAY_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(LUMEWAY_WINE NAMES wine wine64)
if(LUMEWAY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMEWAY_WINE})
endif()
