"""The pip command that adds an extra to this installation of the package, for missing-library hints.

How the package was installed decides what pip can install the extra from: from an index, the
package's name; from a wheel file or a source folder, that file or folder (pip records either in
the distribution's ``direct_url.json``); imported from a source tree without being installed, the
tree. When the file or folder is gone, the extra's own requirements, as the installed metadata
lists them.
"""

import importlib.metadata
import json
import os
import re
import shlex
import sys
from pathlib import Path
from urllib.parse import unquote, urlparse

_NAME = "korvelproto"
_PACKAGE = Path(__file__).resolve().parent
_EXTRA_MARKER = re.compile(r"""extra\s*==\s*["']([^"']+)["']""")


def install_command(extra: str) -> str:
    """The command line that installs ``extra`` for the interpreter running this package."""
    arguments = [sys.executable, "-m", "pip", "install", *pip_arguments(extra)]
    return " ".join(shlex.quote(argument) for argument in arguments)


def pip_arguments(extra: str) -> list[str]:
    """What follows ``pip install`` to bring ``extra`` to this installation."""
    distribution = _own_distribution()
    if distribution is None:
        return _source_tree_arguments(extra, _PACKAGE.parent.parent)
    direct_url = distribution.read_text("direct_url.json")
    return arguments_for(json.loads(direct_url) if direct_url else None, extra,
                         extra_requirements(distribution.requires or [], extra))


def arguments_for(direct_url: dict | None, extra: str, requirements: list[str]) -> list[str]:
    """``pip install`` arguments for a distribution installed as ``direct_url.json`` says (None: from
    an index); ``requirements`` are the extra's own, for a file or folder that is gone."""
    if direct_url is None:
        return [f"{_NAME}[{extra}]"]
    url = direct_url.get("url", "")
    if "vcs_info" in direct_url:
        vcs = direct_url["vcs_info"]
        return [f"{_NAME}[{extra}] @ {vcs['vcs']}+{url}@{vcs.get('commit_id', '')}".rstrip("@")]
    parsed = urlparse(url)
    if parsed.scheme != "file":
        return [f"{_NAME}[{extra}] @ {url}"]
    path = unquote(parsed.path)
    if not os.path.exists(path):
        return requirements
    editable = direct_url.get("dir_info", {}).get("editable", False)
    return ["-e", f"{path}[{extra}]"] if editable else [f"{path}[{extra}]"]


def extra_requirements(requires: list[str], extra: str) -> list[str]:
    """The requirements of ``extra`` among a distribution's (``Requires-Dist``), without their markers."""
    chosen = []
    for requirement in requires:
        wanted, _, marker = requirement.partition(";")
        if extra in _EXTRA_MARKER.findall(marker):
            chosen.append(wanted.strip())
    return chosen


def _own_distribution() -> importlib.metadata.Distribution | None:
    """The installed distribution whose files are the package imported, if any."""
    try:
        distribution = importlib.metadata.distribution(_NAME)
    except importlib.metadata.PackageNotFoundError:
        return None
    installed = Path(str(distribution.locate_file(f"{_NAME}/__init__.py"))).resolve()
    return distribution if installed == _PACKAGE / "__init__.py" else None


def _source_tree_arguments(extra: str, root: Path) -> list[str]:
    if (root / "pyproject.toml").exists():
        return [f"{root}[{extra}]"]
    return [f"{_NAME}[{extra}]"]
