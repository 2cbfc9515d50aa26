#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora, taken from the unit tests' cases,
in each target's input format.

usage: seeds.py TARGET FOLDER
"""
import os
import struct
import sys

OWN_LENGTH = 0x80000000  # the reported length is the path's own


def utf16(text):
    return text.encode("utf-16-le")


# Command lines from the argument-tail cases.
COMMAND_LINES = [
    "", "Quenlow.exe", '"C:\\Program Files\\Quenlow.exe"',
    '"C:\\My Apps\\Quenlow.exe"  "D:\\p q\\x.qlw"', "Quenlow.exe\targ",
    "Q.exe\x01\x1f\r\n arg", 'C:\\A"B D"\\x.exe arg', '"Q\t\x01.exe" arg',
    "Quenlow.exe   ", "Quenlow.exe a  ", '"C:\\Quenlow.exe arg more',
    'Q.exe "a b\\" \\\\"c %ls %% \\', "\U0001F600.exe \U0001F4C1 x", "  arg",
    "Q.exe\x7farg", "Q.exe\u00a0arg",
]

# Launcher paths from the layout cases, and tails from the command-line ones.
MODULE_PATHS = [
    "C:\\Apps\\Tool\\Quenlow.exe", "D:\\Quenlow.exe", "\\\\server\\share\\Quenlow.exe",
    "\\Quenlow.exe", "C:\\a/b/Quenlow.exe", "C:/Apps/Quenlow.exe", "Quenlow.exe",
    "C:\\My %ls Apps\\Q 1\\Quenlow.exe", "E:\\\U0001F600\\Quenlow.exe", "C:\\odd\\",
    "C:\\" + "d" * 15984 + "\\Quenlow.exe",
]
TAILS = ["", '"C:\\My Projects\\demo.qlw" extra', "%ls %s %d %% %n",
         'a\\\\"b" \\" \t\x01 trailing  ', "\U0001F600 \u00e9\u0301 \uffff"]
LENGTHS = [OWN_LENGTH, 0, 1, 15999, 16000, 32768]


def argument_tail_seeds():
    yield b"\x00"  # no command line at all
    for line in COMMAND_LINES:
        yield b"\x01" + utf16(line)


def launch_layout_seeds():
    for path in MODULE_PATHS:
        for tail in TAILS:
            yield struct.pack("<I", OWN_LENGTH) + utf16(path) + b"\0\0" + utf16(tail)
    for length in LENGTHS:
        yield struct.pack("<I", length) + utf16(MODULE_PATHS[0]) + b"\0\0"
    # A tail that brings the budget to the limit: 32,767 - 32 - both paths.
    root = "C:\\Program Files\\Quenlow"
    tail = '"' * (32767 - 32 - (len(root) + 20) - (len(root) + 14))
    yield struct.pack("<I", OWN_LENGTH) + utf16(root + "\\Quenlow.exe") + b"\0\0" + utf16(tail)


def main():
    target, folder = sys.argv[1:3]
    seeds = {"argument_tail_fuzz": argument_tail_seeds,
             "launch_layout_fuzz": launch_layout_seeds}[target]
    os.makedirs(folder, exist_ok=True)
    for number, seed in enumerate(seeds()):
        with open(os.path.join(folder, f"seed-{number:03d}"), "wb") as out:
            out.write(seed)


if __name__ == "__main__":
    main()
