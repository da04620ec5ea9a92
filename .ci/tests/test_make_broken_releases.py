"""The broken releases that the install guides must refuse, made from a
small release: each is broken as its name says, and only as that, so that
a guide that refuses it has checked what its case is about."""

import hashlib
import subprocess

import pytest

from conftest import CI, cilib

NAME = "fiveline-greeter"


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def sums_of(release):
    return dict(reversed(line.split("  ")) for line in
                (release / "SHA256SUMS").read_text().splitlines())


def verified(case):
    """gpgv's verdict on CASE's SHA256SUMS by the keyring its site
    serves, and the fingerprints that signed it."""
    release, site = case / "release", case / "site"
    ran = subprocess.run(["gpgv", "--status-fd", "1", "--keyring",
                          str(site / f"{NAME}-archive-keyring.pgp"),
                          str(release / "SHA256SUMS.asc"),
                          str(release / "SHA256SUMS")],
                         capture_output=True, text=True)
    return ran.returncode, [line.split()[-1] for line in
                            ran.stdout.splitlines() if " VALIDSIG " in line]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    packages = tmp_path_factory.mktemp("packages")
    names = ("BUILDINFO", "a.deb", "b.tar.gz")
    for name in names:
        (packages / name).write_bytes(name.encode() * 100)
    (packages / "BUILDINFO").write_text(f"Source: {NAME}\nVersion: 9.9\n")
    (packages / "SHA256SUMS").write_text("".join(
        f"{sha256(packages / name)}  {name}\n" for name in names))
    out = tmp_path_factory.mktemp("out") / "releases"
    ran = subprocess.run([str(CI / "make-broken-releases"), str(packages),
                          str(out)], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    return packages, out, ran.stdout.strip()


def keys_served(case):
    return cilib.fingerprints(case / "site" / f"{NAME}.asc")


def test_good_is_the_release_signed_by_the_key_it_prints(made):
    packages, out, key = made
    good = out / "good"
    assert sums_of(good / "release") == sums_of(packages)
    assert (good / "release" / "a.deb").read_bytes() == (
        packages / "a.deb").read_bytes()
    assert verified(good) == (0, [key])
    assert keys_served(good) == [key]


def test_byte_changes_every_file_and_keeps_the_signed_sums(made):
    packages, out, key = made
    byte = out / "byte" / "release"
    for name in ("BUILDINFO", "a.deb", "b.tar.gz"):
        changed, released = (byte / name).read_bytes(), (
            packages / name).read_bytes()
        assert len(changed) == len(released) and changed != released
        assert sum(x != y for x, y in zip(changed, released)) == 1
    assert sums_of(byte) == sums_of(packages)
    assert verified(out / "byte") == (0, [key])


def test_resigned_sums_match_but_another_key_signed_them(made):
    _, out, key = made
    resigned = out / "resigned"
    assert all(sha256(resigned / "release" / name) == digest for name, digest
               in sums_of(resigned / "release").items())
    status, signers = verified(resigned)
    assert status == 0 and signers and key not in signers
    served = keys_served(resigned)
    assert key in served and signers[0] in served and len(served) == 2


def test_unsigned_sums_match_and_carry_no_signature(made):
    _, out, _ = made
    unsigned = out / "unsigned" / "release"
    assert not (unsigned / "SHA256SUMS.asc").exists()
    assert all(sha256(unsigned / name) == digest for name, digest
               in sums_of(unsigned).items())


def test_refuses_a_release_without_sums(tmp_path):
    ran = subprocess.run([str(CI / "make-broken-releases"), str(tmp_path),
                          str(tmp_path / "out")], capture_output=True,
                         text=True)
    assert ran.returncode == 1 and "holds no SHA256SUMS" in ran.stderr
