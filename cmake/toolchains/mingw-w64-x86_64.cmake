# Cross build of the Windows programs with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVI_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine does not carry the compiler's runtime DLLs: link everything in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian installs the 64-bit loader outside PATH.
find_program(TOVI_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TOVI_WINE64)
  find_program(TOVI_WINE64 NAMES wine64 wine)
endif()
# Debian's Wine comes without the preloader that keeps Windows' fixed addresses free. The loader
# is linked at 0x7d000000 and the kernel puts its heap at random up to 1 GiB above it, now and
# then over one of those addresses ("failed to map the shared user data"): the program never
# starts. Wine runs with address space randomisation off; the processes it starts inherit that.
find_program(TOVI_SETARCH setarch)
if(TOVI_WINE64 AND TOVI_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVI_SETARCH} -R ${TOVI_WINE64})
elseif(TOVI_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVI_WINE64})
endif()
