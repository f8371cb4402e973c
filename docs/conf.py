# Sphinx configuration of the Kestrune documentation. The API reference is
# read from the installed packages' docstrings (autodoc), so build the
# documentation with the interpreter the packages are installed in:
#   .venv/bin/sphinx-build -W -b html docs build/docs
import importlib.util
import re

import _pg

project = "Kestrune"
author = "Kestrune developers"
copyright = "2026, Kestrune developers"
release = version = _pg.version

extensions = ["sphinx.ext.autodoc", "sphinx.ext.intersphinx"]
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}
autodoc_member_order = "bysource"
autodoc_typehints = "description"
exclude_patterns = ["_build"]
html_theme = "alabaster"
nitpicky = False

# The reference of raza is generated only where the package is installed;
# without it the usage pages still build, and the reference page is left out.
if importlib.util.find_spec("raza") is None:
    exclude_patterns.append("api/raza.rst")


# Docstrings are written as plain prose: a name with a trailing underscore
# ("the TRANS_ constants") is text there, not a reST hyperlink reference.
_TRAILING_UNDERSCORE = re.compile(r"(?<![`\\])\b([A-Za-z0-9]+)_(?=[\s,.;:)]|$)")


def _plain_underscores(app, what, name, obj, options, lines):
    lines[:] = [_TRAILING_UNDERSCORE.sub(r"\1\\_", line) for line in lines]


def setup(app):
    app.connect("autodoc-process-docstring", _plain_underscores)
