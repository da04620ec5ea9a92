# The tarballs of a build, each of everything `cmake --install` puts in
# place, named by system and architecture as Debian names them: `cpack` in
# the build directory of the static musl build (cmake/linux-static-musl.cmake)
# or of a macOS build. The Linux one is for any Linux, which a tarball of a
# build on the system's own C library would contradict: that build is
# packaged for Debian and Ubuntu by debian/, with debhelper.
# The same commit gives the same bytes: file times come from
# SOURCE_DATE_EPOCH (by default the time of the last commit), and every mode
# is set rather than taken from the checkout or the umask: the files' by
# the install, the directories' by package_modes.cmake.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT MUSL_COPYRIGHT)
    return()
endif()

set(architecture ${CMAKE_SYSTEM_PROCESSOR})
if(architecture MATCHES "^(x86_64|AMD64|amd64)$")
    set(architecture amd64)
elseif(architecture MATCHES "^(aarch64|arm64|ARM64)$")
    set(architecture arm64)
endif()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_modes.cmake)
set(CPACK_PACKAGE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
if(APPLE)
    # The linker signs arm64 code, and stripping it afterwards would break the
    # signature, so that macOS kills the program at its first start.
    set(CPACK_STRIP_FILES OFF)
    # macOS, not Darwin, and the architecture.
    if(CMAKE_OSX_ARCHITECTURES)
        string(REPLACE ";" "-" architecture "${CMAKE_OSX_ARCHITECTURES}")
    endif()
    set(CPACK_SYSTEM_NAME macos-${architecture})
else()
    set(CPACK_STRIP_FILES ON)
    string(TOLOWER ${CMAKE_SYSTEM_NAME} system)
    set(CPACK_SYSTEM_NAME ${system}-${architecture})
endif()
include(CPack)
