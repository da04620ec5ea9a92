# The tarball that a build ships, named by system and architecture as Debian
# names them: linux-amd64 and linux-arm64 for the static musl builds
# (cmake/linux-static-musl.cmake), macos-arm64 for a macOS build. Only
# those builds ship one: a Linux build on the system's own C library is for
# Debian and Ubuntu, which debian/ packages with debhelper. The name goes
# into project.env as PACKAGE_SYSTEM, for .ci/pack-tarball, which makes the
# tarball from what `cmake --install` puts in place.
set(PACKAGE_SYSTEM "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT MUSL_COPYRIGHT)
    return()
endif()
set(architecture ${CMAKE_SYSTEM_PROCESSOR})
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
    string(REPLACE ";" "-" architecture "${CMAKE_OSX_ARCHITECTURES}")
endif()
if(architecture MATCHES "^(x86_64|AMD64|amd64)$")
    set(architecture amd64)
elseif(architecture MATCHES "^(aarch64|arm64|ARM64)$")
    set(architecture arm64)
endif()
if(APPLE)
    set(PACKAGE_SYSTEM macos-${architecture})
else()
    string(TOLOWER ${CMAKE_SYSTEM_NAME} system)
    set(PACKAGE_SYSTEM ${system}-${architecture})
endif()
