# Run by cpack once its staging tree is installed and before the .deb is made
# of it: turns the plain install into the layout Debian policy asks of a
# package. Manual pages and the changelog (in Debian's changelog format) are
# compressed with gzip -9n, so that no file name or time is stored; the
# licence moves into a machine-readable copyright file; the programs lose
# the compiler's version notes in .comment. Other generators keep the plain
# install.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})

function(gzip_into source target)
    execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB pages ${root}/share/man/man*/*.[1-9])
foreach(page IN LISTS pages)
    gzip_into(${page} ${page}.gz)
    file(REMOVE ${page})
endforeach()

execute_process(COMMAND awk -v package=${CPACK_PACKAGE_NAME} -v maintainer=${CPACK_PACKAGE_CONTACT}
                        -f ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.awk ${doc}/CHANGELOG.md
                OUTPUT_FILE ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
gzip_into(${doc}/changelog ${doc}/changelog.gz)
file(REMOVE ${doc}/changelog ${doc}/CHANGELOG.md)

file(GLOB programs ${root}/bin/*)
foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_OBJCOPY} --remove-section=.comment ${program} COMMAND_ERROR_IS_FATAL ANY)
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
     "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
     "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     " ${licence}\n")
file(CHMOD ${doc}/copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE ${doc}/LICENSE)
