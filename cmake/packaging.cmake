# `cpack` in a build directory makes a .tar.gz or, in a Linux build on the
# system's C library where dpkg is at hand, a .deb of everything
# `cmake --install` puts in place, and writes SHA256SUMS beside them. The
# same commit gives the same bytes: file times come from SOURCE_DATE_EPOCH
# (by default the time of the last commit) and every mode is set here rather
# than taken from the checkout or the umask.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The fiveline-greeter authors")
set(CPACK_PACKAGE_CONTACT "fiveline-greeter maintainers <maintainers@fiveline-greeter.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two small programs that write fixed text to standard output")
# Lines of at most 80 columns, as Debian shows them.
set(CPACK_PACKAGE_DESCRIPTION
    "fiveline writes five fixed lines with a tab, a line feed, a backslash, a
double quote and a carriage return as raw bytes, and greeter writes
Hello, World! Both write byte for byte to any standard output and die by
SIGPIPE when the reader of a pipe has gone.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)
set(CPACK_PACKAGE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_layout.cmake)
set(CPACK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_repack.cmake
                              ${CMAKE_CURRENT_LIST_DIR}/package_checksums.cmake)

if(APPLE)
    # The linker signs arm64 code, and stripping it afterwards would break the
    # signature, so that macOS kills the program at its first start.
    set(CPACK_STRIP_FILES OFF)
    # The tarball names the system it is for: macOS, not Darwin, and the
    # architecture.
    if(CMAKE_OSX_ARCHITECTURES)
        string(REPLACE ";" "-" architectures "${CMAKE_OSX_ARCHITECTURES}")
    else()
        set(architectures ${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(CPACK_SYSTEM_NAME macos-${architectures})
else()
    set(CPACK_STRIP_FILES ON)
    # The tarball names the system and the architecture as Debian does
    # (linux-amd64, linux-arm64), and the .deb is for the architecture built
    # for, which in a cross-build is not the one dpkg runs on.
    string(TOLOWER ${CMAKE_SYSTEM_NAME} system)
    set(architecture ${CMAKE_SYSTEM_PROCESSOR})
    if(architecture MATCHES "^(x86_64|AMD64|amd64)$")
        set(architecture amd64)
    elseif(architecture MATCHES "^(aarch64|arm64|ARM64)$")
        set(architecture arm64)
    endif()
    set(CPACK_SYSTEM_NAME ${system}-${architecture})
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
endif()

# On Linux the tarball is for any Linux and holds the static musl programs
# (cmake/linux-static-musl.cmake); a build on the system's own C library
# makes the .deb for Debian and Ubuntu instead, which a tarball of the same
# name would contradict.
find_program(DPKG_DEB dpkg-deb)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT MUSL_COPYRIGHT AND DPKG_DEB)
    set(CPACK_GENERATOR DEB)
else()
    set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
