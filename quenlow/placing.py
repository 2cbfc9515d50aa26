"""Every release file put in place together, or none: the archive, its
.sha256 (in sha256sum's format) and .buildinfo (record.py), the installer
and its .sha256, the bill of materials and the manifests. Each is written
beside its final name first and renamed over it at the end, and an
earlier release under those names comes back if any step fails.
"""
import os
import shutil

from .digest import sha256_of
from .record import record_text


def remove(path):
    """Removes the file or folder at `path`, if there is one."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def place_release(out, archive_partial, record_fields, installer=None, texts=None, folders=None):
    """Puts the archive, ARCHIVE.sha256 and ARCHIVE.buildinfo (and the
    installer with its .sha256, when `installer` is (its final path, the
    package as built, ...), the files of `texts` {final path: text} and
    the folders of `folders` {final path: {relative path: text}}) in place
    together: each is written beside its final name first, and an earlier
    release under those names comes back if any step fails."""
    name = os.path.basename(out)
    digest = sha256_of(archive_partial)
    staged = {out + ".sha256": f"{digest}  {name}\n", out + ".buildinfo": record_text(record_fields)}
    staged.update(texts or {})
    folders = folders or {}
    partials = {out: archive_partial}
    suffix = archive_partial[len(out):]
    kept = {}
    placed = []
    try:
        if installer:
            final, package, _ = installer
            staged[final + ".sha256"] = f"{sha256_of(package)}  {os.path.basename(final)}\n"
            partials[final] = final + suffix
            shutil.copyfile(package, partials[final])
        for final, text in staged.items():
            partials[final] = final + suffix
            with open(partials[final], "w", encoding="utf-8") as target:
                target.write(text)
        for final, files in folders.items():
            partials[final] = final + suffix
            for relative, text in files.items():
                path = os.path.join(partials[final], *relative.split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8", newline="\n") as target:
                    target.write(text)
        for final in partials:
            if os.path.exists(final):
                kept[final] = final + suffix + ".previous"
                if final not in folders:
                    os.link(final, kept[final])
        # The archive last: until it is in place, the old one and the new
        # record disagree, which the record's digest shows.
        for final in sorted(partials, key=lambda path: path == out):
            if final in folders and final in kept:
                # rename() replaces no folder that holds anything, so the
                # old one steps aside first.
                os.rename(final, kept[final])
            os.replace(partials[final], final)
            placed.append(final)
    except BaseException:
        for final in placed:
            remove(final)
        for final, previous in kept.items():
            if not os.path.lexists(final) and os.path.lexists(previous):
                os.replace(previous, final)
        raise
    finally:
        for path in list(partials.values()) + list(kept.values()):
            remove(path)
    return digest
