# Run by cpack once it has staged the files, before it packs them: cpack
# makes the staged directories with the mode the umask leaves, so each is
# set to 0755 here. Unpacked over /usr/local, a tarball then leaves the
# directories it shares with the system as they were, whatever the umask of
# the build that made it.
execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -type d -exec chmod 0755 {} +
                COMMAND_ERROR_IS_FATAL ANY)
