# Run by cpack after each generator has made its package. cpack writes the
# .deb's ar archive itself, and its members get the modes that its temporary
# files got from the umask; so the .deb is made again, from its own contents,
# by Debian's dpkg-deb, which gives every member the same mode and owner and
# stamps SOURCE_DATE_EPOCH (set by package_time.cmake) as every time.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    set(tree ${CPACK_TOPLEVEL_DIRECTORY}/repacked)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
