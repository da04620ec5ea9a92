"""What the tests of .ci/'s programs share: each program loaded as a
module, by its path, though it has no .py in its name."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path

CI = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CI))


def load_program(relative):
    """The program at RELATIVE (to the top of the tree, as ".ci/check-facts")
    as a module, its main() not run."""
    path = CI.parent / relative
    name = path.name.replace("-", "_")
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
