# Cross-building for 64-bit Windows with Debian's mingw-w64 g++ (posix threads), statically
# linked, tests run under Wine in a prefix of the build tree's own (never the user's ~/.wine).
# VT_WIN_DEPS names the prefix scripts/win-deps.sh built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(VT_WIN_DEPS "" CACHE PATH "The static dependency prefix built by scripts/win-deps.sh")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VT_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VT_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${VT_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# No runtime DLLs to carry next to each program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
