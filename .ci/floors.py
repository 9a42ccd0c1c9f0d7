"""Prints `name==floor` for every runtime dependency that applies to this interpreter.

The floor is the highest `>=` bound among the dependency's requirements whose markers hold here.
A dependency without one is an error: its oldest version would be whatever pip happens to pick.
Runs on the target interpreter with nothing installed but pip, hence pip's own vendored parsers.
"""
import sys

try:
    import tomllib
except ImportError:  # Python < 3.11
    from pip._vendor import tomli as tomllib
from pip._vendor.packaging.requirements import Requirement
from pip._vendor.packaging.utils import canonicalize_name
from pip._vendor.packaging.version import Version


def floors(pyproject):
    with open(pyproject, "rb") as f:
        declared = tomllib.load(f)["project"]["dependencies"]
    found = {}
    for text in declared:
        req = Requirement(text)
        name = canonicalize_name(req.name)
        if req.marker is not None and not req.marker.evaluate():
            continue
        found.setdefault(name, None)
        for spec in req.specifier:
            if spec.operator == ">=":
                bound = Version(spec.version)
                if found[name] is None or bound > found[name]:
                    found[name] = bound
    return found


def main():
    found = floors(sys.argv[1])
    missing = sorted(name for name, bound in found.items() if bound is None)
    if missing:
        sys.exit("no >= floor declared for: " + ", ".join(missing))
    for name, bound in sorted(found.items()):
        print("%s==%s" % (name, bound))


if __name__ == "__main__":
    main()
