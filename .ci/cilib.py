"""What the Python programs of .ci/ and bench/ share, written once.

A check fails by raising Failure: its row in words, what was expected and
what was seen, and the tool's own message where a tool answered. main()
turns one into a message on standard error and exit status 1.

    import cilib
    cilib.main(check)          # runs check(argv), reports a Failure
    out = cilib.run(["gpg", "--version"], row="gpg runs").stdout
"""

import contextlib
import functools
import hashlib
import http.server
import importlib.machinery
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
CI = TOP / ".ci"
# The Homebrew formula and the rpm .spec file, by their paths in the tree.
FORMULA = "Formula/fiveline-greeter.rb"
SPEC = "rpm/fiveline-greeter.spec"
# The toolchain of the macOS programs, and its line that names the oldest
# macOS they are built for: the one home of that version.
MACOS_TOOLCHAIN = "cmake/aarch64-apple-macos.cmake"
MACOS_TARGET = r"^set\(CMAKE_OSX_DEPLOYMENT_TARGET ([0-9.]+)\)"


class Failure(Exception):
    """A check that did not hold: ROW, what was EXPECTED, what was SEEN,
    and OUTPUT, the tool's own words, where one ran."""

    def __init__(self, row, expected, seen, output=""):
        super().__init__(row)
        self.row, self.expected, self.seen = row, expected, seen
        self.output = output

    def __str__(self):
        text = f"{self.row}: expected {self.expected}; saw {self.seen}"
        if self.output:
            lines = self.output.rstrip("\n").splitlines()
            text += "\n" + "\n".join("    " + line for line in lines)
        return text


def main(check, argv=None):
    """Exits with check(argv)'s status (0 for None), or with 1 after
    naming the Failure it raised, after the program's name."""
    name = Path(sys.argv[0]).name
    try:
        status = check(sys.argv[1:] if argv is None else argv)
    except Failure as failure:
        print(f"{name}: {failure}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        status = 130
    sys.exit(status or 0)


def say(text):
    """A line of progress, on standard output, at once."""
    print(text, flush=True)


def show(text, prefix="    "):
    """TEXT (a script, a tool's output) on standard output, each line after
    PREFIX, at once: set off from the lines of progress around it."""
    print("".join(f"{prefix}{line}\n" for line in text.splitlines()),
          end="", flush=True)


def run(command, *, row=None, status=0, cwd=TOP, env=None, input=None,
        check=True):
    """COMMAND (a list) run with its output captured as text; where CHECK
    and its exit status is not STATUS (0, or any of a tuple of them), a
    Failure names ROW (by default the command) with the tool's output."""
    result = subprocess.run(command, cwd=cwd, env=env, input=input,
                            capture_output=True, text=True,
                            stdin=None if input is not None
                            else subprocess.DEVNULL)
    wanted = status if isinstance(status, tuple) else (status,)
    if check and result.returncode not in wanted:
        raise Failure(row or " ".join(map(str, command)),
                      f"exit status {' or '.join(map(str, wanted))}",
                      f"exit status {result.returncode}",
                      result.stdout + result.stderr)
    return result


def load_names(build_dir):
    """The project's names as CMake wrote them into BUILD_DIR/project.env
    (NAME, VERSION, HOMEPAGE, PROGRAMS, SITE, ...), PROGRAMS as a list;
    each value read as the shell reads it, its quotes and a comment after
    it left out."""
    names = {}
    for line in (Path(build_dir) / "project.env").read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and key.isidentifier():
            names[key] = " ".join(shlex.split(value, comments=True))
    names["PROGRAMS"] = names.get("PROGRAMS", "").split()
    return names


def configured_names(build_dir):
    """BUILD_DIR configured as a CMake build of this tree, for its names
    alone (configuring builds nothing), and those names."""
    run(["cmake", "-S", str(TOP), "-B", str(build_dir)],
        row=f"configuring {build_dir}")
    return load_names(build_dir)


def guide(name, base=None, site=None, keys=None):
    """The documents' guide NAME as a script, as .ci/guide prints it:
    after the release's lines with BASE, and the site's with SITE and
    KEYS, where they are given."""
    command = [str(CI / "guide"), name] + ([base] if base else []) + (
        [site, keys] if site else [])
    return run(command, row=f"the guide {name}").stdout


def fresh_root(suite, packages, root):
    """A fresh Debian root of SUITE with PACKAGES (a list) in ROOT, made by
    .ci/debian-root, without the scratch space it leaves there; where dnf
    is among them, with the directories that a Fedora root has and
    Debian's lacks: those of dnf's repository files and keys, and of an
    rpm's licences."""
    root = Path(root)
    run([str(CI / "debian-root"), "--suite", suite,
         "--include", ",".join(packages), "--keep", str(root)],
        row=f"a {suite} root with {', '.join(packages)}")
    shutil.rmtree(root / "work", ignore_errors=True)
    shutil.rmtree(root / "root" / "script", ignore_errors=True)
    if "dnf" in packages:
        for directory in ("etc/yum.repos.d", "etc/pki/rpm-gpg",
                          "usr/share/licenses"):
            (root / directory).mkdir(parents=True, exist_ok=True)
    return root


def suites():
    """The supported Debian suites, the one that builds first."""
    out = run([str(CI / "debian-root"), "suites"]).stdout
    return [line.split()[1] for line in out.splitlines() if line.split()]


def in_root(root, *command):
    """COMMAND as run in the root ROOT, as root, with a plain environment,
    as a user's shell there would run it: the arguments of chroot."""
    return ["chroot", str(root), "/usr/bin/env", "-i",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin"
            ":/bin", "HOME=/root", *command]


def inside(root, script, *, row=None, status=0, check=True, input=None):
    """SCRIPT run by sh in the root ROOT (as in_root runs it)."""
    return run(in_root(root, "sh", "-c", script),
               row=row or f"in {root}: {script}", status=status,
               check=check, input=input)


def release_files(packages=None):
    """The directory of the release files (build/packages/ by default),
    which must hold a SHA256SUMS."""
    directory = Path(packages or TOP / "build" / "packages").resolve()
    if not (directory / "SHA256SUMS").is_file():
        raise Failure("the release files", f"a SHA256SUMS in {directory}",
                      "none (run .ci/stage release-files)")
    return directory


def fingerprints(*key_files):
    """The fingerprint of each primary key in the OpenPGP key files, in
    the files' order: read with a key store of gpg's own, thrown away."""
    found = []
    with tempfile.TemporaryDirectory() as home:
        for key_file in key_files:
            listing = run(["gpg", "--homedir", home, "--batch",
                           "--no-options", "--with-colons", "--show-keys",
                           str(key_file)], row=f"reading {key_file}").stdout
            found += primaries(listing)
        end_gpg_agent(home)
    return found


def primaries(listing):
    """Of gpg's --with-colons LISTING, each primary key's fingerprint;
    those of subkeys, whose fpr lines look the same, left out."""
    found, primary = [], False
    for fields in (line.split(":") for line in listing.splitlines()):
        if fields[0] in ("pub", "sec"):
            primary = True
        elif fields[0] in ("sub", "ssb"):
            primary = False
        elif fields[0] == "fpr" and primary:
            found.append(fields[9])
            primary = False
    return found


def end_gpg_agent(home):
    """The gpg-agent that gpg started beside the key store HOME ended,
    so that none outlives a scratch key store."""
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill",
                    "gpg-agent"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


@contextlib.contextmanager
def local_site(directory):
    """A plain HTTP server on 127.0.0.1, at a free port, serving what
    DIRECTORY holds at each request; yields its address."""
    handler = functools.partial(_QuietHandler, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


@contextlib.contextmanager
def scratch(prefix="ci-"):
    """A scratch directory, removed afterwards with every gpg-agent that
    a key store inside it started (not into what a root mounted there)."""
    work = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        yield work
    finally:
        for dirpath, dirnames, filenames in os.walk(work):
            dirnames[:] = [d for d in dirnames
                           if not os.path.ismount(os.path.join(dirpath, d))]
            if "S.gpg-agent" in filenames:
                end_gpg_agent(dirpath)
        shutil.rmtree(work, ignore_errors=True)


def report(failures):
    """Each of FAILURES on standard error, for a check that names every
    fault it finds before it fails; its exit status, 1 if any, else 0."""
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def keyring(key_files):
    """The keys of the armoured KEY_FILES as one binary keyring (bytes):
    what apt's Signed-By and gpgv read."""
    armoured = b"".join(Path(key).read_bytes() for key in key_files)
    result = subprocess.run(["gpg", "--batch", "--no-options", "--dearmor"],
                            input=armoured, capture_output=True)
    if result.returncode != 0 or not result.stdout:
        raise Failure(f"a keyring of {', '.join(map(str, key_files))}",
                      "gpg --dearmor's keyring", "none",
                      result.stderr.decode(errors="replace"))
    return result.stdout


def detach_sign(path, keys, output=None):
    """PATH signed by every one of KEYS (fingerprints) whose secret parts
    GNUPGHOME holds: detached and armoured, as OUTPUT (PATH.asc), any
    signature made before replaced."""
    users = [option for key in keys for option in ("--local-user", key)]
    run(["gpg", "--batch", "--yes", *users, "--armor", "--detach-sign",
         "-o", str(output or f"{path}.asc"), str(path)],
        row=f"signing {path}")


def sign_release(dists, keys):
    """DISTS/Release signed by every one of KEYS, both ways apt reads it:
    inline, as DISTS/InRelease, and detached, as DISTS/Release.gpg."""
    dists = Path(dists)
    users = [option for key in keys for option in ("--local-user", key)]
    run(["gpg", "--batch", "--yes", *users, "--clearsign",
         "-o", str(dists / "InRelease"), str(dists / "Release")],
        row=f"signing {dists}/InRelease")
    detach_sign(dists / "Release", keys, dists / "Release.gpg")


def sign_repomd(rpm_dir, keys):
    """The dnf index RPM_DIR/repodata/repomd.xml signed by every one of
    KEYS, detached and armoured, as repomd.xml.asc."""
    detach_sign(Path(rpm_dir) / "repodata" / "repomd.xml", keys)


def sign_rpm(rpm, key):
    """RPM signed in place by KEY, with gpg by its own path (rpm's macros
    may name another gpg than the one of PATH)."""
    run(["rpmsign", "--addsign", "--define", f"_gpg_name {key}",
         "--define", "__gpg /usr/bin/gpg", str(rpm)],
        row=f"signing {rpm} by {key}")


def output_bytes(command, *, row=None, input=None):
    """COMMAND's standard output as bytes, as it wrote them (a program's
    exact bytes, which need not be text); a Failure names ROW (by default
    the command) where it exits with another status than 0."""
    result = subprocess.run(command, input=input, capture_output=True,
                            stdin=None if input is not None
                            else subprocess.DEVNULL)
    if result.returncode != 0:
        raise Failure(row or " ".join(map(str, command)), "exit status 0",
                      f"exit status {result.returncode}",
                      (result.stdout + result.stderr).decode(
                          errors="replace"))
    return result.stdout


def root_files(root, *prune):
    """Every path of the root ROOT, as find prints it from there (./usr/bin,
    say), sorted, leaving out each of PRUNE (relative to ROOT: var/cache,
    say) and all below it, and all below a mount point (find's -xdev):
    what a package could leave behind, once the caller names the records,
    caches and scratch space that are not a package's."""
    root = Path(root)
    pruned = {"./" + path.strip("/") for path in prune}
    device = os.lstat(root).st_dev
    found = ["."]
    pending = [(root, ".")]
    while pending:
        directory, shown = pending.pop()
        with os.scandir(directory) as entries:
            for entry in entries:
                path = f"{shown}/{entry.name}"
                if path in pruned:
                    continue
                found.append(path)
                if (entry.is_dir(follow_symlinks=False)
                        and entry.stat(follow_symlinks=False).st_dev
                        == device):
                    pending.append((entry.path, path))
    return sorted(found)


def same_files(row, before, after):
    """A Failure naming ROW unless the listings BEFORE and AFTER (of
    root_files) are the same: the paths left behind and those taken."""
    left = sorted(set(after) - set(before))
    taken = sorted(set(before) - set(after))
    if left or taken:
        raise Failure(row, "the root's files as they were before",
                      f"{len(left)} left behind, {len(taken)} taken",
                      "\n".join([f"left behind: {path}" for path in left]
                                + [f"taken: {path}" for path in taken]))


def srcinfo(text):
    """A .SRCINFO, as makepkg --printsrcinfo writes it, read: a list of
    its sections, the pkgbase one first, then each pkgname one, each a
    dict of every key to the list of its values, in their order."""
    sections = []
    for line in text.splitlines():
        if not line.strip():
            continue
        key, sep, value = line.strip().partition(" = ")
        if not sep:
            raise Failure("the .SRCINFO", "lines of KEY = VALUE",
                          repr(line), text)
        if not line.startswith("\t"):
            sections.append({})
        elif not sections:
            raise Failure("the .SRCINFO", "a pkgbase line first",
                          repr(line), text)
        sections[-1].setdefault(key, []).append(value)
    return sections


def srcinfo_sources(section):
    """Of a .SRCINFO SECTION (of srcinfo), each source array (source, and
    source_ARCH for each architecture) to the names of its files, in
    order: a NAME::URL source's NAME, else the URL's last part."""
    arrays = {}
    for key, values in section.items():
        if key == "source" or key.startswith("source_"):
            arrays[key] = [value.partition("::")[0] if "::" in value
                           else value.rsplit("/", 1)[-1]
                           for value in values]
    return arrays


SUMS = "SHA256SUMS"
# The answer to every question that a package manager asks while a guide
# runs.
YES = "y\n" * 10000


def buildinfo(directory):
    """The fields of the release files' BUILDINFO in DIRECTORY, as
    {field: value}."""
    fields = {}
    for line in (Path(directory) / "BUILDINFO").read_text().splitlines():
        key, sep, value = line.partition(":")
        if sep:
            fields[key] = value.strip()
    return fields


def listed_sums(sums):
    """The lines of the SHA256SUMS file SUMS as {file name: sum}, the
    first line of a name that two lines list."""
    listed = {}
    for line in Path(sums).read_text().splitlines():
        fields = line.split()
        if len(fields) == 2:
            listed.setdefault(fields[1], fields[0])
    return listed


def write_sums(directory):
    """DIRECTORY/SHA256SUMS made for every file of DIRECTORY but the sums
    and their signature, sorted by name; returns those files."""
    directory = Path(directory)
    files = sorted(path for path in directory.iterdir()
                   if path.name not in (SUMS, SUMS + ".asc"))
    (directory / SUMS).write_text("".join(
        f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n"
        for path in files))
    return files


def macos_target():
    """The oldest macOS that the macOS programs are built for, as their
    toolchain's deployment target names it ("12.0")."""
    text = (TOP / MACOS_TOOLCHAIN).read_text()
    found = re.search(MACOS_TARGET, text, re.M)
    if not found:
        raise Failure("the oldest macOS", f"a CMAKE_OSX_DEPLOYMENT_TARGET "
                      f"in {MACOS_TOOLCHAIN}", "none")
    return found.group(1)


def load_program(relative):
    """The program at RELATIVE (to the top of the tree, as
    ".ci/check-facts") as a module, its main() not run: a program has no
    .py in its name to import it by."""
    path = TOP / relative
    name = path.name.replace("-", "_")
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def maintainer(control):
    """The Maintainer of the Source paragraph of the debian/control file
    CONTROL, and its name and address: the name empty where it is not
    Name <address>. What a release's changelog entries must be signed
    as (DEBFULLNAME, DEBEMAIL)."""
    from debian import deb822

    with open(control, encoding="utf-8") as file:
        source = next(deb822.Deb822.iter_paragraphs(file))
    signer = source.get("Maintainer", "")
    named = re.fullmatch(r"(.*) <([^<>]*)>", signer)
    return (signer, named.group(1), named.group(2)) if named \
        else (signer, "", signer)


def key_files(directory=TOP / "keys"):
    """The armoured key files of DIRECTORY (keys/ by default), by name."""
    return sorted(Path(directory).glob("*.asc"))


def only(directory, pattern):
    """The one file of DIRECTORY that PATTERN matches; a Failure where
    there are none or several."""
    found = sorted(Path(directory).glob(pattern))
    if len(found) != 1:
        raise Failure(f"the release files in {directory}", f"one {pattern}",
                      f"{len(found)}")
    return found[0]


def change_a_byte(path):
    """One byte, well inside the file PATH, overwritten in place, its size
    and time kept: a check must read the bytes."""
    times = os.stat(path)
    with open(path, "r+b") as changed:
        changed.seek(100)
        changed.write(b"X")
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))
