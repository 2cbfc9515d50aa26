"""What the release tests share: a folder's whole tree, read once, to show
that a refused or stopped run left it as it was."""
import os


def tree(folder):
    """{relative path: bytes, or None for a folder} of everything under `folder`."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(parent, name), folder)] = None
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as source:
                found[os.path.relpath(path, folder)] = source.read()
    return found
