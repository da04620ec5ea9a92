# Makes the .deb of a Linux build on the system's C library, by dpkg-deb,
# the one tool that makes it; the build's `deb` target runs this:
#   cmake -DINFO=<build>/debian_package_info.cmake -P debian_package.cmake
# INFO, written when the build is configured, names the build directory and
# the package's fields. The programs are installed, stripped, into a tree laid
# out as Debian policy asks: manual pages and the changelog (in Debian's
# format) compressed with gzip -9n, so that no file name or time is stored,
# the licence as a machine-readable copyright file, no compiler notes in
# .comment. dpkg-shlibdeps works out the dependencies. Every file's time is
# SOURCE_DATE_EPOCH (by default the time of the last commit) and every mode
# is set here, and dpkg-deb --root-owner-group gives every member the same
# owner, so that the same commit gives the same bytes whatever the umask.
include(${INFO})
set(CPACK_PACKAGE_SOURCE_DIR ${SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)

set(work ${BUILD_DIR}/debian-package)
set(root ${work}/debian/${PACKAGE}) # where dpkg-shlibdeps looks for a package's files
set(doc ${root}/usr/share/doc/${PACKAGE})
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --strip
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

function(gzip_into source target)
    execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB pages ${root}/usr/share/man/man*/*.[1-9])
foreach(page IN LISTS pages)
    gzip_into(${page} ${page}.gz)
    file(REMOVE ${page})
endforeach()

execute_process(COMMAND awk -v package=${PACKAGE} -v maintainer=${MAINTAINER}
                        -f ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.awk ${doc}/CHANGELOG.md
                OUTPUT_FILE ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
gzip_into(${doc}/changelog ${doc}/changelog.gz)
file(REMOVE ${doc}/changelog ${doc}/CHANGELOG.md)

file(GLOB programs ${root}/usr/bin/*)
foreach(program IN LISTS programs)
    execute_process(COMMAND ${OBJCOPY} --remove-section=.comment ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# DEP-5: the licence's permission text as the body of a License field, each
# line indented by one space and an empty line written as " .".
file(READ ${doc}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${licence}")
set(holder ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${doc}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PACKAGE}\n"
     "Upstream-Contact: ${MAINTAINER}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     " ${licence}\n")
file(CHMOD ${doc}/copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE ${doc}/LICENSE)

# The libraries the programs need, from the symbols they import; run where
# dpkg-shlibdeps finds the debian/control it insists on, on the programs in
# a tree that a DEBIAN directory marks as the package's.
file(MAKE_DIRECTORY ${work}/debian ${root}/DEBIAN)
file(WRITE ${work}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O ${programs} WORKING_DIRECTORY ${work}
                OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${shlibdeps}")

# md5sums and Installed-Size (KiB, each file rounded up), over the files in
# a fixed order.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
list(SORT files)
set(md5sums "")
set(installed_size 0)
foreach(file IN LISTS files)
    file(MD5 ${root}/${file} sum)
    string(APPEND md5sums "${sum}  ${file}\n")
    file(SIZE ${root}/${file} size)
    math(EXPR installed_size "${installed_size} + (${size} + 1023) / 1024")
endforeach()

# The description's lines after the first, each indented by one space.
string(REPLACE "\n" "\n " description "${DESCRIPTION}")
file(WRITE ${root}/DEBIAN/control
     "Package: ${PACKAGE}\n"
     "Version: ${VERSION}\n"
     "Architecture: ${ARCHITECTURE}\n"
     "Maintainer: ${MAINTAINER}\n"
     "Installed-Size: ${installed_size}\n"
     "Depends: ${depends}\n"
     "Section: utils\n"
     "Priority: optional\n"
     "Homepage: ${HOMEPAGE}\n"
     "Description: ${SUMMARY}\n"
     " ${description}\n")
file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")

# Modes and times as given, not as the umask and the clock left them.
execute_process(COMMAND find ${root} -type d -exec chmod 0755 {} +
                COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${root}/DEBIAN/control ${root}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND find ${root} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                    COMMAND_ERROR_IS_FATAL ANY)
endif()

set(deb ${BUILD_DIR}/${PACKAGE}_${VERSION}_${ARCHITECTURE}.deb)
execute_process(COMMAND dpkg-deb --root-owner-group --build ${root} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${work})
message(STATUS "made ${deb}")
