# Run by cpack after each generator has made its package. cpack gives the
# three members of a .deb's ar archive the modes its own temporary files got
# from the umask, so the same commit packaged under umask 002 and 022 would
# differ: set each member's mode field to 100644, as dpkg-deb writes it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${mode_file} "100644  ") # the 8-byte field, padded with spaces
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    file(SIZE ${deb} deb_size)
    set(header 8) # after the "!<arch>\n" magic
    while(header LESS deb_size)
        # Each member header: name 16, time 12, owner 6, group 6, mode 8, size 10, magic 2.
        file(READ ${deb} fields OFFSET ${header} LIMIT 60)
        string(SUBSTRING "${fields}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        math(EXPR mode_at "${header} + 40")
        execute_process(COMMAND dd of=${deb} bs=1 seek=${mode_at} conv=notrunc status=none
                        INPUT_FILE ${mode_file} COMMAND_ERROR_IS_FATAL ANY)
        math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
endforeach()
file(REMOVE ${mode_file})
