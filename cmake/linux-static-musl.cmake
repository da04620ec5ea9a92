# Static programs for any Linux, on x86-64 or arm64: Zig's clang driver
# compiles for <arch>-linux-musl and links musl, which Zig builds from its
# own sources, into a static PIE. Such a program has no interpreter and
# needs no library, so it starts on any Linux kernel that musl supports,
# whatever C library the system has, or none.
#
# The architecture is LINUX_STATIC_ARCH: x86_64 (the default) or aarch64.
# zig is found on PATH or given as -DZIG=/path/to/zig (.ci/install-zig
# installs it); the archiver, ranlib and strip are LLVM's (Debian: llvm).
set(LINUX_STATIC_ARCH x86_64 CACHE STRING "Architecture of the static Linux programs: x86_64 or aarch64")
set_property(CACHE LINUX_STATIC_ARCH PROPERTY STRINGS x86_64 aarch64)
if(NOT LINUX_STATIC_ARCH MATCHES "^(x86_64|aarch64)$")
    message(FATAL_ERROR "LINUX_STATIC_ARCH is ${LINUX_STATIC_ARCH}, not x86_64 or aarch64")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LINUX_STATIC_ARCH})

find_program(ZIG zig REQUIRED)
find_program(CMAKE_AR llvm-ar REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib REQUIRED)
find_program(CMAKE_STRIP llvm-strip REQUIRED)
find_program(CMAKE_OBJCOPY llvm-objcopy REQUIRED)

# musl's notice ships beside the project's licence, since the programs hold
# musl's code; its version goes into the release's BUILDINFO.
execute_process(COMMAND ${ZIG} env OUTPUT_VARIABLE zig_env COMMAND_ERROR_IS_FATAL ANY)
string(JSON zig_lib_dir GET "${zig_env}" lib_dir)
set(MUSL_COPYRIGHT ${zig_lib_dir}/libc/musl/COPYRIGHT)
file(STRINGS ${zig_lib_dir}/libc/musl/src/internal/version.h musl_version REGEX "^#define VERSION ")
string(REGEX REPLACE "^#define VERSION \"(.*)\"$" "\\1" MUSL_VERSION "${musl_version}")

# CMake wants one program per tool, so each is a small script in the build
# tree; they drop the -Wl,-v of CMake's compiler probe, which zig refuses.
# c++ compiles. cc links: as a C link it brings musl and Zig's compiler
# runtime but no C++ runtime library, which the programs, built without
# exceptions and RTTI and using only header-only C++, never need.
# Test projects that CMake configures on its own re-read this file and
# write their own scripts.
set(tools ${CMAKE_BINARY_DIR}/linux-static-toolchain)
foreach(driver IN ITEMS cc c++)
    file(WRITE ${tools}/${driver} "#!/bin/sh\n"
                                  "for arg; do shift; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"; done\n"
                                  "exec '${ZIG}' ${driver} -target ${LINUX_STATIC_ARCH}-linux-musl \"$@\"\n")
    file(CHMOD ${tools}/${driver} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${tools}/cc)
set(CMAKE_CXX_COMPILER ${tools}/c++)
# zig adds debug information to every object, its build of musl too, and
# that records the build directory; so the link drops all debug information
# (but not the symbols, which the checks read), as the other Release builds
# carry none, and two checkouts give the same programs.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${tools}/cc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>"
    "${CMAKE_OBJCOPY} --strip-debug <TARGET>")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG LINUX_STATIC_ARCH)
# With no C++ runtime in the link, all C++ here is built as the programs
# are, CMake's own probes too: exceptions and RTTI need that runtime. zig
# turns on trapping UBSan wherever no optimisation is asked for, CMake's
# probes among them, and its function check needs RTTI too.
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti -fno-sanitize=all")

# musl on Linux links statically, and zig makes a static PIE of a
# position-independent link (-pie); its -static-pie would give a plain static
# executable, so the project's STATIC_LINK option stays off here.
set(STATIC_LINK OFF CACHE BOOL "" FORCE)

# qemu-user runs an arm64 static program with no sysroot at all.
if(LINUX_STATIC_ARCH STREQUAL "aarch64")
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()

# Nothing of this machine's own libraries or headers belongs in the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
