#!/usr/bin/env bash
# The helpers that several scripts of .ci/ share, written once:
#   . "$(dirname "$0")/lib.sh"
# Each is defined here alone: a script adds its own functions, never one of
# these again under the same name. Bash 3.2 reads it too (macOS's).

# fail MESSAGE: MESSAGE on standard error, after what the script checks
# ($failing, which it sets, or else the script's name), and an exit with
# status 1: the first fault ends the check.
fail() {
    echo "${failing:-${0##*/}}: $1" >&2
    exit 1
}

# load_names BUILD_DIR: the project's names as CMake wrote them into
# BUILD_DIR/project.env: NAME, VERSION, HOMEPAGE, PROGRAMS, SITE, and in
# the builds that ship a tarball MUSL_VERSION and PACKAGE_SYSTEM.
load_names() {
    # shellcheck source=/dev/null # written by CMake, from cmake/project.env.in
    . "$1/project.env"
}

# build_preset PRESET [TARGET...]: build/PRESET configured by its preset,
# and each TARGET built, while no other script of .ci/ configures or builds
# it: stages that run side by side, as .ci/run runs them, share the dev
# build, and neither CMake nor Ninja may run twice at a time on one build
# directory (Ninja's log and dependency files are rewritten in place).
build_preset() {
    local preset=$1
    shift
    mkdir -p build
    (
        # flock is util-linux's: a Mac, where no stage runs beside another,
        # has none.
        if command -v flock >/dev/null; then flock 9; fi
        cmake --preset "$preset" >/dev/null && { [ $# -eq 0 ] || cmake --build "build/$preset" --target "$@"; }
    ) 9>"build/$preset.lock"
}

# configure_names DIR: DIR configured as a CMake build of this tree (run
# from its top), for its names alone, which it then loads. Configuring
# builds nothing: an existing DIR is reconfigured in an instant.
configure_names() {
    cmake -S . -B "$1" >/dev/null
    load_names "$1"
}

# install_tree DIR WHAT: DIR holds what an install of every program of
# PROGRAMS puts there: bin/PROGRAM and share/man/man1/PROGRAM.1, or fails
# saying which file WHAT is missing.
install_tree() {
    local program file
    for program in $PROGRAMS; do
        for file in "bin/$program" "share/man/man1/$program.1"; do
            [ -f "$1/$file" ] || fail "$2 is missing $file"
        done
    done
}

# show_keys FILE...: gpg's listing (--with-colons) of the keys in the
# OpenPGP key files (armoured or binary), in the files' order. gpg reads
# them with a key store of its own, empty and thrown away: with no options
# file read, gpg refuses to start where the user's key store does not exist,
# as on a fresh machine, and it must not make one there.
show_keys() {
    local file home
    home=$(mktemp -d)
    for file in "$@"; do
        gpg --homedir "$home" --batch --no-options --with-colons --show-keys "$file" 2>/dev/null
    done
    rm -rf "$home"
}

# primaries: of gpg's listing (--with-colons) on standard input, the
# fingerprint of each primary key, public or secret, one a line; those of
# subkeys (sub, ssb), whose fpr lines look the same, left out.
primaries() {
    awk -F: '$1 == "pub" || $1 == "sec" { primary = 1 } $1 == "sub" || $1 == "ssb" { primary = 0 }
             $1 == "fpr" && primary { print $10; primary = 0 }'
}

# fingerprints FILE...: the fingerprint of each primary key in the key
# files, one a line, in the files' order.
fingerprints() {
    show_keys "$@" | primaries
}
