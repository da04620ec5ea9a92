# Cross-build for macOS 12 and later on 64-bit Arm, from Linux. Zig's clang
# driver compiles, with the Darwin headers it carries; Debian's ld64.lld-16
# (package lld-16) links the programs against Zig's libSystem stubs for macOS
# 12, the way Apple's linker does for that target: chained fixups, so every
# import is bound at launch and __DATA_CONST is read-only afterwards, and an
# ad hoc signature, which arm64 macOS requires of all code.
#
# zig is found on PATH or given as -DZIG=/path/to/zig (.ci/install-zig
# installs it); the archiver, ranlib and install_name_tool are LLVM's
# (Debian: llvm).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.0)

find_program(ZIG zig REQUIRED)
find_program(LD64_LLD NAMES ld64.lld-16 REQUIRED)
find_program(CMAKE_AR llvm-ar REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-19 llvm-install-name-tool-18
             llvm-install-name-tool-17 llvm-install-name-tool-16 llvm-install-name-tool-15 llvm-install-name-tool-14 REQUIRED)

execute_process(COMMAND ${ZIG} env OUTPUT_VARIABLE zig_env COMMAND_ERROR_IS_FATAL ANY)
string(JSON zig_lib_dir GET "${zig_env}" lib_dir)
set(MACOS_LIBSYSTEM_STUBS ${zig_lib_dir}/libc/darwin/libSystem.12.tbd)

# CMake wants one program per tool, so each is a small script in the build
# tree. cc and c++ run zig for the target and drop the -Wl,-v of CMake's
# compiler probe, which zig's linker refuses. ld runs ld64.lld for the target
# and passes the options that a compiler driver would hand it as -Wl,a,b
# as the plain options a b, so that the programs' link options read the same
# for Apple's driver and for this link. ld64.lld-16 hashes the output for
# LC_UUID in as many chunks as it has threads, so that the UUID, and the code
# signature that covers it, would follow the building machine's CPU count:
# one thread makes them follow the linked bytes alone. Test projects that
# CMake configures on its own re-read this file and write their own scripts.
set(tools ${CMAKE_BINARY_DIR}/macos-toolchain)
foreach(driver IN ITEMS cc c++)
    file(WRITE ${tools}/${driver} "#!/bin/sh\n"
                                  "for arg; do shift; [ \"$arg\" = -Wl,-v ] || set -- \"$@\" \"$arg\"; done\n"
                                  "exec '${ZIG}' ${driver} -target aarch64-macos.12.0 \"$@\"\n")
endforeach()
file(WRITE ${tools}/ld "#!/bin/sh\n"
                       "set -f\n"
                       "for arg; do\n"
                       "    shift\n"
                       "    case $arg in\n"
                       "    -Wl,*) old_ifs=$IFS; IFS=,; set -- \"$@\" \${arg#-Wl,}; IFS=$old_ifs ;;\n"
                       "    *) set -- \"$@\" \"$arg\" ;;\n"
                       "    esac\n"
                       "done\n"
                       "exec '${LD64_LLD}' --threads=1 -arch arm64 -platform_version macos 12.0 12.0 -pie -fixup_chains \"$@\" "
                       "'${MACOS_LIBSYSTEM_STUBS}'\n")
foreach(tool IN ITEMS cc c++ ld)
    file(CHMOD ${tools}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${tools}/cc)
set(CMAKE_CXX_COMPILER ${tools}/c++)
set(CMAKE_LINKER ${tools}/ld)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG LD64_LLD)

# The programs link with nothing but libSystem. The tests need the C++
# runtime library too, which only Zig's own linker supplies here (it builds
# libc++ from source), so tests/ links with that.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(TEST_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# Nothing of this machine's own libraries or headers belongs in the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
