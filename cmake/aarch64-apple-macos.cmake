# Cross-build for macOS 12 and later on 64-bit Arm, from Linux, with Zig's
# clang driver: Zig carries the Darwin headers and libSystem stubs, and its
# linker signs arm64 output ad hoc, as arm64 macOS requires of all code.
# zig is found on PATH or given as -DZIG=/path/to/zig (.ci/install-zig
# installs it); the archiver, ranlib and install_name_tool are LLVM's
# (Debian: llvm).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.0)

find_program(ZIG zig REQUIRED)
find_program(CMAKE_AR llvm-ar REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-19 llvm-install-name-tool-18
             llvm-install-name-tool-17 llvm-install-name-tool-16 llvm-install-name-tool-15 llvm-install-name-tool-14 REQUIRED)

# CMake wants one program per compiler, so each driver is a small script in
# the build tree that runs zig for the target; it drops the -Wl,-v of CMake's
# compiler probe, which zig's linker refuses. Test projects that CMake
# configures on its own re-read this file and write their own.
foreach(driver IN ITEMS cc c++)
    set(script ${CMAKE_BINARY_DIR}/zig-toolchain/${driver})
    file(WRITE ${script} "#!/bin/sh\n"
                         "for arg; do shift; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"; done\n"
                         "exec '${ZIG}' ${driver} -target aarch64-macos.12.0 \"$@\"\n")
    file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${CMAKE_BINARY_DIR}/zig-toolchain/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_BINARY_DIR}/zig-toolchain/c++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG)

# Nothing of this machine's own libraries or headers belongs in the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
