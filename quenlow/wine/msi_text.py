"""Text outside Windows-1252 in a Windows Installer package, and text with a
$ in it, put there by msi_text.c through Wine's own msi.dll.

Windows Installer holds a package's strings in one code page, and 65001
(UTF-8) holds any name. msitools 0.101 writes only single-byte code pages
whole: measured, a Codepage of 1251 or 932 (wixl's, or msibuild's
_ForceCodepage) stored Данные.txt and 操作方法マニュアル.json as empty names,
installing them nameless. So the installer is built with a placeholder
for each such text (hold()), and once msitools are done, mended(): every
cell and summary property that holds a placeholder is given its text,
the database code page 65001, in one commit by the Windows API itself.
"""
import os
import shutil

from .. import tools
from . import prefix as wine
from ..refusal import Refusal
from . import built

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "msi_text.c")
PROGRAM = "msi_text.exe"
UTF8_CODEPAGE = 65001
# A placeholder: ASCII, no 8.3 name (so wixl gives a file its own short
# name), and nothing a name or a text of the package would hold.
PLACEHOLDER = "Quenlow Unicode Text {:05d} Q"
# The summary information's properties, as msiinfo suminfo names them.
SUMMARY_PROPERTIES = {"Title": 2, "Subject": 3, "Author": 4, "Keywords": 5, "Comments": 6}
ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def hold(text, codepage_name, placeholders):
    """`text` as the package is built with it: itself when the code page
    `codepage_name` holds it and wixl keeps it, else its placeholder, noted
    in `placeholders` ({placeholder: text}). Quirk: wixl 0.101 reads $ as
    the start of a variable, measured: a$x.txt was stored as ax.txt, and
    "$(" ends the build; a placeholder keeps it out of wixl's sight."""
    try:
        text.encode(codepage_name)
        if "$" not in text:
            return text
    except UnicodeEncodeError:
        pass
    for placeholder, held in placeholders.items():
        if held == text:
            return placeholder
    placeholder = PLACEHOLDER.format(len(placeholders) + 1)
    placeholders[placeholder] = text
    return placeholder


def escaped(text):
    return "".join(ESCAPES.get(character, character) for character in text)


def with_texts(cell, placeholders):
    for placeholder, text in placeholders.items():
        cell = cell.replace(placeholder, text)
    return cell


def table_lines(msi, table):
    """The rows of `table` as msiinfo exports it: (column names, column
    types, key columns, rows as lists of cells)."""
    exported = tools.run(["msiinfo", "export", msi, table],
                         f"reading the installer's {table} table").stdout
    lines = exported.replace("\r\n", "\n").split("\n")
    columns, types, keys = (line.split("\t") for line in lines[:3])
    rows = [line.split("\t") for line in lines[3:] if line]
    return columns, types, keys[1:], rows


def plan_lines(msi, placeholders):
    """The lines of msi_text.exe's plan: each cell of each table, and each
    summary property, that holds a placeholder, with its text."""
    tables = tools.run(["msiinfo", "tables", msi], "listing the installer's tables").stdout
    lines = []
    for table in sorted(line.strip() for line in tables.splitlines() if line.strip()):
        if table.startswith("_"):
            continue
        columns, types, keys, rows = table_lines(msi, table)
        for row in rows:
            row += [""] * (len(columns) - len(row))
            for column, cell in zip(columns, row):
                if not any(placeholder in cell for placeholder in placeholders):
                    continue
                where = []
                for key in keys:
                    at = columns.index(key)
                    kind = "i" if types[at][:1].lower() == "i" else "s"
                    where += [key, kind, escaped(row[at])]
                lines.append("\t".join(["cell", table, column,
                                        escaped(with_texts(cell, placeholders)), *where]))
    summary = tools.run(["msiinfo", "suminfo", msi], "reading the installer's summary").stdout
    for line in summary.splitlines():
        name, _, value = line.partition(": ")
        if name in SUMMARY_PROPERTIES and any(placeholder in value
                                              for placeholder in placeholders):
            lines.append(f"summary\t{SUMMARY_PROPERTIES[name]}\t"
                         f"{escaped(with_texts(value, placeholders))}")
    return lines


def check_tools():
    """The Wine loader, when every program mended() runs is here; else a
    Refusal naming what is missing."""
    loader = wine.loader()
    if loader is None:
        raise Refusal(f"the installer holds names outside Windows-1252, which are written "
                      f"by Windows' own msi.dll under Wine: Wine is not installed (Debian's "
                      f"{wine.PACKAGE} package brings it)")
    if built.needs_compiler() and shutil.which(built.COMPILER) is None:
        raise Refusal(f"the installer holds names outside Windows-1252, which are written "
                      f"by a helper built with {built.COMPILER}: Debian's gcc-mingw-w64-x86-64 "
                      "brings it")
    return loader


def mended(msi, placeholders, work):
    """The package `msi`, built with `placeholders`, given their texts and
    the code page 65001 in place. A Refusal when Wine or msi.dll fails."""
    loader = check_tools()
    folder = os.path.join(work, "unicode-texts")
    os.makedirs(folder)
    lines = plan_lines(msi, placeholders)
    with open(os.path.join(folder, "plan.txt"), "w", encoding="utf-8", newline="\n") as out:
        out.write("".join(line + "\n" for line in lines))
    # An .idt file of no columns whose one line names the code page.
    with open(os.path.join(folder, "_ForceCodepage.idt"), "w", encoding="ascii",
              newline="\r\n") as out:
        out.write(f"\n\n{UTF8_CODEPAGE}\t_ForceCodepage\n")
    program = built.program(SOURCE, PROGRAM, ["-lmsi"])
    problem = wine.ensure_prefix(loader)
    if problem:
        raise Refusal(problem)
    tools.run([*wine.without_randomization(), loader, program, wine.windows_path(msi),
               wine.windows_path(folder)],
              "writing the installer's names outside Windows-1252 with Wine's msi.dll",
              tool="wine", env=wine.environment(), input="")
    left = [placeholder for placeholder in placeholders
            if placeholder in "\n".join(plan_lines(msi, {placeholder: ""}))]
    if left:
        raise Refusal(f"{msi}: Wine's msi.dll left {len(left)} placeholder(s) in the installer")
