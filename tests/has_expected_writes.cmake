# Fails unless the table of expected writes TABLE holds at least one row for
# PROGRAM, naming the program and the table (TABLE_NAME, its path in the
# source tree) where it holds none.
# Usage: cmake -DPROGRAM=<name> -DTABLE=<path> -DTABLE_NAME=<name> -P has_expected_writes.cmake
file(STRINGS ${TABLE} lines)
set(count 0)
foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" name "${line}")
    if(name STREQUAL PROGRAM)
        math(EXPR count "${count} + 1")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "${TABLE_NAME} has no rows for ${PROGRAM}, a program of PROGRAMS (CMakeLists.txt): "
                        "no test judges it until they are written, by hand from man/${PROGRAM}.1")
endif()
message(STATUS "${TABLE_NAME}: ${PROGRAM} has ${count} row(s)")
