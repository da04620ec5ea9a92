# Fails when PROGRAM would load a C++ runtime library at start-up: one stray
# operator new or exception path costs more than the program's whole work.
# Usage: cmake -DPROGRAM=<path> -P no_cxx_runtime.cmake
find_program(READELF readelf)
find_program(OTOOL otool)
if(READELF)
    execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE libraries COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" libraries "${libraries}")
elseif(OTOOL)
    execute_process(COMMAND ${OTOOL} -L ${PROGRAM} OUTPUT_VARIABLE libraries COMMAND_ERROR_IS_FATAL ANY)
else()
    message(FATAL_ERROR "neither readelf nor otool found to list the libraries of ${PROGRAM}")
endif()
if(libraries MATCHES "libstdc\\+\\+|libc\\+\\+|libgcc_s|libm\\.")
    message(FATAL_ERROR "${PROGRAM} loads a C++ runtime library:\n${libraries}")
endif()
message(STATUS "${PROGRAM} loads: ${libraries}")
