"""What make-repositories signs: only the packages that a release built,
each listed with its sum in its release's SHA256SUMS, signed by a key of
keys/; and the line of its apt metadata's lifetime, which another program
reads by its pattern."""

import hashlib
import re

import pytest

from conftest import gpg, load_program

make = load_program(".ci/make-repositories")
cilib = make.cilib


def release(tmp_path, keys, how):
    """A release directory in TMP_PATH, with a .deb and an .rpm listed in
    its SHA256SUMS, then changed as HOW says."""
    home, _, made = keys
    directory = tmp_path / "release"
    directory.mkdir()
    files = {"project_1.0.0-1_amd64.deb": b"!<arch>\n" + bytes(3000),
             "project-1.0.0-1.x86_64.rpm": b"\xed\xab\xee\xdb" + bytes(3000)}
    for name, data in files.items():
        (directory / name).write_bytes(data)
    sums = directory / "SHA256SUMS"
    sums.write_text("".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                            for name, data in files.items()))
    if how == "a .deb changed by a byte":
        with open(directory / "project_1.0.0-1_amd64.deb", "r+b") as deb:
            deb.seek(2000)
            deb.write(b"\x01")
    elif how == "an .rpm unlisted":
        sums.write_text(sums.read_text().splitlines(True)[0])
    elif how == "no SHA256SUMS":
        sums.unlink()
    elif how.startswith("SHA256SUMS signed by"):
        by = made["other" if how.endswith("another key") else "ours"]
        gpg(home, "--local-user", by, "--armor", "--detach-sign", "-o",
            directory / "SHA256SUMS.asc", sums)
    return directory


def test_a_release_whose_packages_its_sums_list_passes(tmp_path, keys):
    directory = release(tmp_path, keys, "as built")
    # No SHA256SUMS.asc: no line of releases.sha256 for it.
    assert make.vouched_releases("project", [directory], keys[1]) == []


@pytest.mark.parametrize("how, says", [
    ("a .deb changed by a byte",
     r"_amd64\.deb is not the file that .*SHA256SUMS lists: expected sha256"),
    ("an .rpm unlisted", r"x86_64\.rpm is not in .*SHA256SUMS"),
    ("no SHA256SUMS", r"expected a SHA256SUMS; saw none: nothing vouches"),
    ("SHA256SUMS signed by another key",
     r"SHA256SUMS\.asc: no key of keys/ or keys/retired/ signed"),
    # Signed by a key of keys/, it must name its version by its release
    # package, which this one lacks.
    ("SHA256SUMS signed by our key",
     r"one release package \(project-release-\*\.noarch\.rpm\)"),
])
def test_a_release_that_no_release_built_is_refused(tmp_path, keys, how,
                                                    says):
    directory = release(tmp_path, keys, how)
    with pytest.raises(cilib.Failure) as raised:
        make.vouched_releases("project", [directory], keys[1])
    assert re.search(says, str(raised.value))


def test_the_lifetime_is_the_line_that_other_programs_read():
    text = (cilib.CI / "make-repositories").read_text()
    found = re.findall(r"^valid_days ?= ?(\d+)$", text, re.MULTILINE)
    assert found == [str(make.valid_days)]
