# Toolchain file: the module for 64-bit Windows (x86_64-windows-gnu), built
# on Linux with zig's C++ compiler (clang with its own MinGW-w64 headers and
# libc++, linking with lld). The module it makes imports the Universal C
# Runtime (api-ms-win-crt-*.dll) as python.org's python312.dll does, so the
# station loads one C runtime, not two.
#
#   cmake -S . -B build/windows/module -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64-zig.cmake \
#     -DQLN_ZIG=/path/to/zig \
#     -DPython_INCLUDE_DIR=<Windows CPython>/include \
#     -DPython_LIBRARY=<Windows CPython>/libs/python312.lib
#
# QLN_ZIG is the zig executable (PyPI's ziglang ships it as
# site-packages/ziglang/zig); without it, zig is looked for on PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# try_compile projects read the toolchain file again: pass QLN_ZIG on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QLN_ZIG)
if(NOT QLN_ZIG)
  find_program(QLN_ZIG zig REQUIRED)
endif()

set(qln_zig_target x86_64-windows-gnu)
set(CMAKE_C_COMPILER "${QLN_ZIG}" cc -target ${qln_zig_target})
set(CMAKE_CXX_COMPILER "${QLN_ZIG}" c++ -target ${qln_zig_target})

# The Windows CPython's headers and import library are given; never look in
# the build machine's own folders for them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
