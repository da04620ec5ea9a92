"""The drill's verdicts, on small files made here: an apt Release's
lifetime, a .repo that lets dnf skip a failing repository, a signed index
(unsigned, signed by another key, changed since signed, or good), an index
that its Release does not list, and a row's expected exit status, message
and version held against what a tool did."""

import hashlib

import pytest

from conftest import gpg, load_program

drill = load_program(".ci/check-repositories")
cilib = drill.cilib

RELEASE = """\
Origin: project
Label: project
Suite: stable
Codename: stable
Date: Sun, 03 Jan 2027 16:21:31 +0000
Valid-Until: Sun, 24 Jan 2027 16:21:31 +0000
Architectures: amd64 arm64
Components: main
"""


def failure(call, *args):
    """The Failure that CALL(*ARGS) raises, as text."""
    with pytest.raises(cilib.Failure) as raised:
        call(*args)
    return str(raised.value)


@pytest.mark.parametrize("text, days, says", [
    (RELEASE.replace("Valid-Until: Sun, 24 Jan 2027 16:21:31 +0000\n", ""),
     21, "no Valid-Until: the metadata has no lifetime"),
    (RELEASE, 7, "Valid-Until 7 days after its Date"),
    (RELEASE.replace("24 Jan", "02 Jan"), None, "Valid-Until some days"),
    (RELEASE.replace("Date: Sun, 03 Jan 2027 16:21:31 +0000\n", ""), 21,
     "a date as its Date"),
])
def test_a_release_without_its_lifetime_is_refused(text, days, says):
    said = failure(drill.release_dates, "the Release", text, days)
    assert said.startswith("the Release: ") and says in said


@pytest.mark.parametrize("text", [
    RELEASE,
    # Another layout, the same fields: the same verdict.
    "Valid-Until: Sun, 24 Jan 2027 16:21:31 UTC\n"
    "Date: Sun, 03 Jan 2027 16:21:31 UTC\nSuite: stable\n",
])
def test_a_release_with_its_lifetime_passes(text):
    date, until = drill.release_dates("the Release", text, 21)
    assert (until - date).days == 21 and date.year == 2027


REPO = """\
[project]
name=project
baseurl=http://127.0.0.1:8000/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
skip_if_unavailable=False
metadata_expire=1d
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-project
"""


@pytest.mark.parametrize("text", [
    REPO,
    # Comments, spaces, another order and dnf's other words for booleans.
    "# the project's\n[project]\ngpgkey = file:///etc/key\n"
    "skip_if_unavailable = 0\nrepo_gpgcheck = yes\ngpgcheck = True\n",
])
def test_a_repo_that_fails_rather_than_skip_passes(text):
    options = drill.repo_options("the .repo", text, "project")
    assert options["skip_if_unavailable"] in ("False", "0")


@pytest.mark.parametrize("change, says", [
    (("skip_if_unavailable=False\n", ""),
     "no skip_if_unavailable: Debian's dnf.conf's True holds"),
    (("skip_if_unavailable=False", "skip_if_unavailable=True"),
     "skip_if_unavailable=True: dnf skips the repository"),
    (("skip_if_unavailable=False", "skip_if_unavailable=1"),
     "skip_if_unavailable=1: dnf skips the repository"),
    (("skip_if_unavailable=False", "skip_if_unavailable=maybe"),
     "skip_if_unavailable= a boolean"),
    (("repo_gpgcheck=1", "repo_gpgcheck=0"), "repo_gpgcheck=0"),
    (("gpgcheck=1\n", ""), "no gpgcheck"),
    (("gpgkey=file://", "gpgkey=https://"), "gpgkey=https://"),
    (("[project]", "[other]"), "a repository [project]"),
])
def test_a_repo_that_lets_dnf_skip_or_trust_is_refused(change, says):
    text = REPO.replace(*change)
    assert text != REPO
    said = failure(drill.repo_options, "the .repo", text, "project")
    assert said.startswith("the .repo: ") and says in said
    if "skips" in says or "holds" in says:
        assert "expected skip_if_unavailable=False: dnf fails" in said


def signed(tmp_path, keys, how):
    """An index in TMP_PATH, signed as HOW says: its file and signature."""
    home, _, made = keys
    index = tmp_path / "Release"
    index.write_text(RELEASE)
    signature = tmp_path / "Release.gpg"
    by = made["other" if how == "by another key" else "ours"]
    if how == "inline":
        gpg(home, "--local-user", by, "--clearsign", "-o",
            tmp_path / "InRelease", index)
        return tmp_path / "InRelease", None
    if how == "inline, unsigned":
        (tmp_path / "InRelease").write_text(RELEASE)
        return tmp_path / "InRelease", None
    if how != "unsigned":
        gpg(home, "--local-user", by, "--armor", "--detach-sign", "-o",
            signature, index)
    if how == "changed since signed":
        index.write_text(RELEASE.replace("stable", "stale"))
    return index, signature


@pytest.mark.parametrize("how", ["detached", "inline"])
def test_an_index_signed_by_our_key_passes(tmp_path, keys, how):
    _, keyring, made = keys
    index, signature = signed(tmp_path, keys, how)
    assert drill.check_signature("the index", keyring, index, signature,
                                 "signed by ours",
                                 {made["ours"]: "ours"}) == "signed by ours"


@pytest.mark.parametrize("how, says", [
    ("unsigned", "saw unsigned"),
    ("inline, unsigned", "saw unsigned"),
    ("by another key", "saw signed by an unknown key"),
    ("changed since signed", "saw a bad signature by ours"),
])
def test_an_index_unsigned_or_wrongly_signed_is_refused(tmp_path, keys, how,
                                                        says):
    _, keyring, made = keys
    index, signature = signed(tmp_path, keys, how)
    said = failure(drill.check_signature, "the index", keyring, index,
                   signature, "signed by ours", {made["ours"]: "ours"})
    assert said.startswith("the index: expected signed by ours; ")
    assert says in said
    if how == "by another key":
        assert made["other"][-16:] in said


def test_an_index_that_its_release_does_not_list_is_found(tmp_path):
    binary = tmp_path / "main" / "binary-amd64"
    binary.mkdir(parents=True)
    indexes = {"Packages": b"Package: one\n", "Packages.gz": b"\x1f\x8b"}
    lines = []
    for name, data in indexes.items():
        (binary / name).write_bytes(data)
        lines.append(f" {hashlib.sha256(data).hexdigest()} {len(data)}"
                     f" main/binary-amd64/{name}")
    (tmp_path / "Release").write_text(RELEASE + "SHA256:\n"
                                      + "\n".join(lines) + "\n")
    assert drill.changed_indexes(tmp_path) == []
    drill.write_byte(binary / "Packages", 3)
    assert drill.changed_indexes(tmp_path) == ["main/binary-amd64/Packages"]
    (binary / "Packages.xz").write_bytes(b"\xfd7zXZ")
    assert drill.changed_indexes(tmp_path) == ["main/binary-amd64/Packages",
                                               "main/binary-amd64/Packages.xz"]


ROW = drill.Row("a refusal", "U", "B-102", exit=100,
                says="NO_PUBKEY [0-9A-F]{16}", version="1.0.1-1")
SAID = "W: GPG error: ... NO_PUBKEY 0123456789ABCDEF\n"


@pytest.mark.parametrize("status, output, version, seen", [
    (0, SAID, "1.0.1-1", "saw exit 0,"),
    (1, SAID, "1.0.1-1", "saw exit 1,"),
    (100, "E: Some index files failed to download\n", "1.0.1-1",
     "nothing that matches /NO_PUBKEY"),
    (100, SAID, "1.0.2-1", "1.0.2-1 installed"),
    (100, SAID, "", "nothing installed"),
])
def test_a_row_is_refused_unless_it_did_what_it_expects(status, output,
                                                        version, seen):
    said = failure(drill.judge, ROW, "the row", status, output, version)
    assert said.startswith("the row: expected exit 100, saying"
                           " /NO_PUBKEY [0-9A-F]{16}/, 1.0.1-1 installed; ")
    assert seen in said
    # The tool's own words, after the verdict.
    assert output.strip().splitlines()[0] in said


def test_a_row_that_did_what_it_expects_passes():
    drill.judge(ROW, "the row", 100, SAID, "1.0.1-1")
    drill.judge(drill.Row("an upgrade", version="1.0.2-1"), "the row", 0,
                "anything", "1.0.2-1")
