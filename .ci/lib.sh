#!/usr/bin/env bash
# The helpers that several scripts of .ci/ share, written once:
#   . "$(dirname "$0")/lib.sh"

# fingerprints FILE...: the fingerprint of each primary key in the OpenPGP
# key files (armoured or binary), one a line, in the files' order.
fingerprints() {
    local file
    for file in "$@"; do
        gpg --batch --no-options --with-colons --show-keys "$file" 2>/dev/null |
            awk -F: '$1 == "pub" { primary = 1 } $1 == "sub" { primary = 0 } $1 == "fpr" && primary { print $10; primary = 0 }'
    done
}

# key_expiry FILE: the expiry of the one key in FILE, as seconds since the
# epoch, or nothing where it does not expire.
key_expiry() {
    gpg --batch --no-options --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { print $7; exit }'
}

# signing_keys: the fingerprints of the keys of keys/ (run from the top of
# the tree), one a line, each of which signs; fails where GNUPGHOME lacks
# the secret part of one.
signing_keys() {
    local key
    for key in $(fingerprints keys/*.asc); do
        gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
            { echo "GNUPGHOME (${GNUPGHOME:-~/.gnupg}) holds no secret part of $key, a key of keys/" >&2; return 1; }
        echo "$key"
    done
}

# inside ROOT COMMAND: COMMAND run by sh in the root ROOT, as root, with a
# plain environment, as a user's shell there would run it.
inside() {
    chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        sh -c "$2"
}
