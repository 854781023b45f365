# Windows x86-64 with Debian's mingw-w64 cross compiler, POSIX-threads variant
# (std::thread and std::mutex need it), against the prefix of libraries that
# scripts/windows-deps.sh cross-builds. Used by the `windows` preset.
#
# The prefix: -DVONRA_MINGW_PREFIX=..., else the environment's
# VONRA_MINGW_PREFIX, else build/mingw-deps of this checkout (the link
# scripts/windows-deps.sh leaves there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VONRA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VONRA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VONRA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VONRA_MINGW_HOST}-windres)

if(NOT VONRA_MINGW_PREFIX)
  if(DEFINED ENV{VONRA_MINGW_PREFIX} AND NOT "$ENV{VONRA_MINGW_PREFIX}" STREQUAL "")
    set(VONRA_MINGW_PREFIX "$ENV{VONRA_MINGW_PREFIX}")
  elseif(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps/versions.txt")
    get_filename_component(VONRA_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps" REALPATH)
  else()
    message(FATAL_ERROR "No Windows library prefix: run scripts/windows-deps.sh first "
                        "(or set VONRA_MINGW_PREFIX)")
  endif()
endif()
set(VONRA_MINGW_PREFIX "${VONRA_MINGW_PREFIX}" CACHE PATH "Cross-built Windows libraries (scripts/windows-deps.sh)")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VONRA_MINGW_PREFIX)

# Look for libraries, headers and packages only in the prefix and the
# compiler's own Windows files; never in this Linux machine's /usr.
set(CMAKE_FIND_ROOT_PATH "${VONRA_MINGW_PREFIX}" "/usr/${VONRA_MINGW_HOST}")
set(CMAKE_PREFIX_PATH "${VONRA_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix's package files (GnuTLS, curl, GoogleTest, Boost, fmt, ...)
# describe the static link; CMake's find modules would not.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(OPENSSL_ROOT_DIR "${VONRA_MINGW_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# pkg-config (ngtcp2) reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VONRA_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs that need no DLL beside them: libgcc, libstdc++ and winpthread
# linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-built programs run under Wine (tests, gtest_discover_tests).
find_program(VONRA_WINE64 wine64 PATHS /usr/lib/wine)
if(VONRA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VONRA_WINE64}")
endif()
