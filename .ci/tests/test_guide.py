"""Tests of .ci/guide: run as a command, on documents made here, beside a
copy of it (it finds the documents from where it lives)."""

import shutil
import subprocess

import pytest
from conftest import CI

RELEASE = "<!-- guide: release -->\n```sh\nversion=9.9.9\n```\n"


def guide(tmp_path, documents, *argv):
    """.ci/guide ARGV run beside DOCUMENTS (name: text) made in TMP_PATH."""
    (tmp_path / ".ci").mkdir(exist_ok=True)
    for program in ("guide", "cilib.py"):
        shutil.copy(CI / program, tmp_path / ".ci" / program)
    for name, text in documents.items():
        (tmp_path / name).write_text(text)
    return subprocess.run([str(tmp_path / ".ci" / "guide"), *argv],
                          capture_output=True, text=True)


@pytest.mark.parametrize("documents, said", [
    ({"README.md": "<!-- guide: twice -->\n```sh\ntrue\n```\n",
      "HACKING.md": "<!-- guide: twice -->\n```sh\nfalse\n```\n"},
     "a guide of 2 documents (README.md HACKING.md)"),
    ({"README.md": "<!-- guide: other -->\n```sh\ntrue\n```\n"},
     "a guide of 0 documents ()"),
    ({"RELEASING.md": "<!-- guide: twice -->\nSome prose.\n"
      "```bash\ntrue\n```\n"}, "a shell block after its marker in "
     "RELEASING.md"),
    ({"RELEASING.md": "<!-- guide: twice -->\n```sh\n```\n"},
     "a shell block after its marker in RELEASING.md"),
], ids=["in two documents", "in none", "no sh block", "an empty sh block"])
def test_refused(tmp_path, documents, said):
    result = guide(tmp_path, documents, "twice")
    assert result.returncode == 1
    assert result.stdout == ""
    assert said in result.stderr, result.stderr


def test_block_in_a_list_loses_its_indent_alone(tmp_path):
    hacking = ("1. A step:\n\n   <!-- guide: step -->\n   ```sh\n"
               "   if true; then\n       echo '  kept'\n\n   fi\n   ```\n\n"
               "   ```sh\n   not this block\n   ```\n")
    result = guide(tmp_path, {"HACKING.md": hacking}, "step")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "if true; then\n    echo '  kept'\n\nfi\n"


def test_base_prints_the_release_guide_and_base_first(tmp_path):
    documents = {"README.md": RELEASE + "\n<!-- guide: apt -->\n```sh\n"
                 'curl "$base/x"\n```\n'}
    result = guide(tmp_path, documents, "apt", "file:///tmp/packages")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ('version=9.9.9\nbase=file:///tmp/packages\n'
                             'curl "$base/x"\n')
    plain = guide(tmp_path, documents, "apt")
    assert plain.stdout == 'curl "$base/x"\n'


SITE = ('<!-- guide: site -->\n```sh\nsite=https://example.invalid\n'
        'keys="AAAA"\ncurl -O "$site/k"\n```\n')


def test_site_and_keys_set_in_the_site_guide(tmp_path):
    documents = {"README.md": RELEASE + SITE + "\n<!-- guide: deb -->\n"
                 '```sh\ngpgv k\n```\n'}
    result = guide(tmp_path, documents, "deb", "file:///p", "file:///s",
                   "BBBB CCCC")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ('version=9.9.9\nbase=file:///p\n'
                             'site=file:///s\nkeys="BBBB CCCC"\n'
                             'curl -O "$site/k"\ngpgv k\n')
    # A site guide that sets no keys= could not be pointed at a test's.
    documents["README.md"] = documents["README.md"].replace('keys="AAAA"\n',
                                                            "")
    result = guide(tmp_path, documents, "deb", "file:///p", "file:///s", "B")
    assert result.returncode == 1
    assert "one site= line and one keys= line to set" in result.stderr


@pytest.mark.parametrize("argv", [(), ("deb", "file:///p", "file:///s")],
                         ids=["no name", "a site without its keys"])
def test_usage(tmp_path, argv):
    result = guide(tmp_path, {"README.md": RELEASE}, *argv)
    assert result.returncode == 1
    assert "usage: .ci/guide NAME [BASE [SITE KEYS]]" in result.stderr
