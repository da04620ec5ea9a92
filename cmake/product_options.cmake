# The options every part of the shipped programs carries:
#   product_compile_options for each product target, library or program;
#   product_link_options for each program.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

add_library(product_compile_options INTERFACE)
add_library(product_link_options INTERFACE)

# No C++ runtime at run time: start-up is the programs' whole cost. Without
# exceptions nothing can reach the unwinder or the personality routine, and
# the linker is told to drop the libraries that C++ drivers link by habit.
#
# Link options are chosen by the executable format, not by a flag check
# alone: some Mach-O linkers accept ELF-only options such as -z silently.
target_compile_options(product_compile_options INTERFACE -fno-exceptions -fno-rtti)
if(APPLE)
    target_link_options(product_link_options INTERFACE -Wl,-dead_strip_dylibs)
    # No debug map outside Debug builds: it records the paths of the build's
    # own objects and of the toolchain's caches, so two checkouts would give
    # different programs. Stripping after the link is no way out: it would
    # break the code signature that the linker makes.
    target_link_options(product_link_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wl,-S>)
else()
    check_linker_flag(CXX "-Wl,--as-needed" linker_has_as_needed)
    if(linker_has_as_needed)
        target_link_options(product_link_options INTERFACE -Wl,--as-needed)
    endif()
endif()

# Position-independent executables, so address space randomisation covers the
# program's own code too.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# A fully static link, as a static PIE, leaves the dynamic loader out of
# start-up while keeping address space randomisation. Only the start-up
# benchmark turns it on (bench/run, which reads that each of its builds is
# linked as it asks); what ships is a dynamic PIE, or a static PIE on musl
# (cmake/linux-static-musl.cmake).
option(STATIC_LINK "Link the programs as static PIEs (Linux; for the benchmark)" OFF)
if(STATIC_LINK)
    check_linker_flag(CXX "-static-pie" linker_has_static_pie)
    if(NOT linker_has_static_pie)
        message(FATAL_ERROR "STATIC_LINK needs a toolchain that links -static-pie")
    endif()
    # In place of the -pie that CMake adds for position-independent code.
    set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
endif()

# Hardening, each measure where the toolchain has it, in every build. A flag
# counts as had only when it draws no warning either: a driver that ignores a
# flag for this target (clang's "argument unused during compilation") only
# warns. Binding every symbol at start-up (-z now) completes RELRO; only the
# start-up benchmark turns EAGER_BINDING off, to measure what it costs.
option(EAGER_BINDING "Bind every symbol at start-up (-z now), for full RELRO; off only for the benchmark" ON)
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection)
    string(MAKE_C_IDENTIFIER "compiler_has${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
        target_compile_options(product_compile_options INTERFACE ${flag})
    endif()
endforeach()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    check_cxx_compiler_flag(-fcf-protection compiler_has_cf_protection)
    if(compiler_has_cf_protection)
        target_compile_options(product_compile_options INTERFACE -fcf-protection)
    endif()
endif()

# Level 3 checks sizes known only at run time; it needs the compiler's
# __builtin_dynamic_object_size. Fortify works only when optimizing.
check_cxx_source_compiles("
    #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
    #error no dynamic object size
    #endif
    int main() {}" compiler_has_dynamic_object_size)
if(compiler_has_dynamic_object_size)
    set(fortify_level 3)
else()
    set(fortify_level 2)
endif()
target_compile_options(product_compile_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level}>)

# ELF: read-only relocations after start-up, bound eagerly, and no
# executable stack. A Mach-O executable's stack is never executable
# unless it asks, and Apple's linkers have no -z options.
set(link_hardening)
if(NOT APPLE)
    list(APPEND link_hardening -Wl,-z,relro -Wl,-z,noexecstack)
    if(EAGER_BINDING)
        list(APPEND link_hardening -Wl,-z,now)
    endif()
endif()
foreach(flag IN LISTS link_hardening)
    string(MAKE_C_IDENTIFIER "linker_has${flag}" has_flag)
    check_linker_flag(CXX ${flag} ${has_flag})
    if(${has_flag})
        target_link_options(product_link_options INTERFACE ${flag})
    endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
