"""The workflows' rights check, on small workflows: what it refuses
(write rights at the top, none named there, write-all in a job, an action
pinned by tag or by a commit with no tag comment, an image by tag) and the
layouts it must take the same (flow style, quoting, comments)."""

import pytest

from conftest import load_program

rights = load_program(".ci/check-workflow-rights")

PIN = "actions/checkout@11d5960a326750d5838078e36cf38b85af677262"
GOOD = f"""\
on: push
permissions:
  contents: read
jobs:
  build:
    permissions:
      contents: write
    runs-on: ubuntu-24.04
    steps:
      - uses: {PIN} # v4.4.0
      - uses: ./.github/actions/local
      - run: true
  call:
    uses: ./.github/workflows/other.yml
"""

REFUSED = [
    ("write at the top level",
     GOOD.replace("  contents: read\njobs", "  contents: write\njobs"),
     "widens contents: write at its top level"),
    ("write-all at the top level",
     GOOD.replace("permissions:\n  contents: read\n",
                  "permissions: write-all\n"),
     "gives 'write-all' at its top level"),
    ("no top-level permissions",
     GOOD.replace("permissions:\n  contents: read\n", ""),
     "has no top-level permissions"),
    ("write-all in a job",
     GOOD.replace("    permissions:\n      contents: write\n",
                  "    permissions: write-all\n"),
     "job build takes write-all"),
    ("an action pinned by tag",
     GOOD.replace(f"{PIN} # v4.4.0", "actions/checkout@v4 # v4"),
     "uses actions/checkout@v4, not pinned by a full commit"),
    ("a commit with no tag comment",
     GOOD.replace(f"{PIN} # v4.4.0", PIN),
     "with no comment naming the tag"),
    ("a short commit",
     GOOD.replace(f"{PIN} # v4.4.0", "actions/checkout@11d5960 # v4.4.0"),
     "not pinned by a full commit"),
    ("a reusable workflow of another repository by tag",
     GOOD.replace("./.github/workflows/other.yml",
                  "someone/else/.github/workflows/x.yml@main"),
     "job call uses someone/else/.github/workflows/x.yml@main"),
    ("an image by tag",
     GOOD.replace("./.github/actions/local", "docker://debian:bookworm"),
     "an image not pinned by its sha256 digest"),
]

SAME = [
    ("as written", GOOD),
    ("flow style, quoted, commented",
     f"""\
# a comment
"on": [push]
jobs:
  call: {{uses: "./.github/workflows/other.yml"}}
  build:
    runs-on: ubuntu-24.04
    permissions: {{contents: write}}
    steps: [{{uses: '{PIN}'}}, {{run: "true"}}] # v4.4.0
permissions: {{contents: read, actions: "none"}}
"""),
    ("read-all", GOOD.replace("permissions:\n  contents: read\n",
                              "permissions: read-all\n")),
    ("none at all", GOOD.replace("permissions:\n  contents: read\n",
                                 "permissions: {}\n")),
]


def check(tmp_path, text):
    workflow = tmp_path / "w.yml"
    workflow.write_text(text)
    return rights.faults(workflow)


@pytest.mark.parametrize("name, text, says", REFUSED,
                         ids=[row[0] for row in REFUSED])
def test_refuses(tmp_path, name, text, says):
    found = check(tmp_path, text)
    assert any(says in message for _, message in found), found


@pytest.mark.parametrize("name, text", SAME, ids=[row[0] for row in SAME])
def test_takes_every_layout(tmp_path, name, text):
    assert check(tmp_path, text) == []


def test_names_the_line(tmp_path):
    text = GOOD.replace(f"{PIN} # v4.4.0", "actions/checkout@v4")
    assert [line for line, _ in check(tmp_path, text)] == [10]


def test_the_tree_passes():
    assert rights.main([]) == 0
