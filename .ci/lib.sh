#!/usr/bin/env bash
# The helpers that several scripts of .ci/ share, written once:
#   . "$(dirname "$0")/lib.sh"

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

# fingerprints FILE...: the fingerprint of each primary key in the key
# files, one a line, in the files' order.
fingerprints() {
    show_keys "$@" | awk -F: '$1 == "pub" { primary = 1 } $1 == "sub" { primary = 0 } $1 == "fpr" && primary { print $10; primary = 0 }'
}

# keyring FILE...: the keys of the armoured key files as one binary
# keyring, on standard output: what apt's Signed-By and gpgv read.
keyring() {
    cat "$@" | gpg --batch --no-options --dearmor
}

# load_signers: sets signers to the fingerprints of the keys of keys/ (run
# from the top of the tree), every one of which signs, and local_users to
# gpg's --local-user for each; fails where keys/ holds no key or GNUPGHOME
# lacks the secret part of one.
load_signers() {
    local key
    signers=() local_users=()
    for key in $(fingerprints keys/*.asc); do
        gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
            { echo "GNUPGHOME (${GNUPGHOME:-~/.gnupg}) holds no secret part of $key, a key of keys/" >&2; return 1; }
        signers+=("$key") local_users+=(--local-user "$key")
    done
    [ ${#signers[@]} -ge 1 ] || { echo "keys/ holds no key" >&2; return 1; }
}

# inside ROOT COMMAND: COMMAND run by sh in the root ROOT, as root, with a
# plain environment, as a user's shell there would run it.
inside() {
    chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        sh -c "$2"
}
