# Read by cpack before it makes each tarball.
# Without SOURCE_DATE_EPOCH, the time of the last commit stands in for it,
# so that a plain `cpack` in a git checkout stamps the same times into the
# packages every run.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CPACK_PACKAGE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_commit
                    ERROR_QUIET)
    if(no_commit EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
endif()
