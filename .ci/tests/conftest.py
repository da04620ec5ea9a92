"""What the tests of .ci/'s programs share: each program loaded as a
module, by its path, though it has no .py in its name; a key store of
throwaway keys."""

import subprocess
import sys
from pathlib import Path

import pytest

CI = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CI))
import cilib  # noqa: E402


load_program = cilib.load_program


def gpg(home, *args):
    """gpg's output, run in batch mode on the key store HOME."""
    return subprocess.run(["gpg", "--homedir", str(home), "--batch",
                           *map(str, args)], check=True,
                          capture_output=True).stdout


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A key store of two throwaway keys, ours and another's (signing keys
    of a day, without a passphrase), a keyring of ours alone, and their
    fingerprints, {"ours": ..., "other": ...}."""
    top = tmp_path_factory.mktemp("keys")
    home = top / "gnupg"
    home.mkdir(mode=0o700)
    made = {}
    for name in ("ours", "other"):
        gpg(home, "--passphrase", "", "--quick-gen-key",
            f"{name} <{name}@test.invalid>", "ed25519", "sign", "1d")
        listing = gpg(home, "--with-colons", "--list-secret-keys",
                      f"{name}@test.invalid").decode()
        made[name] = cilib.primaries(listing)[0]
    keyring = top / "ours.pgp"
    keyring.write_bytes(gpg(home, "--export", made["ours"]))
    yield home, keyring, made
    cilib.end_gpg_agent(home)
