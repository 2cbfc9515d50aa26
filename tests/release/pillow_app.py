"""The studio/app.py of the application-packages test and the demo, run by
the real interpreter that Quenlow.exe starts: it draws an image with
Pillow, shows it in a Tk window through PIL.ImageTk, imports click's
Windows-only dependency, colorama, and writes what it found, as JSON, to
the file QUENLOW_TEST_RECORD names (when it is set). With neither that
nor QUENLOW_TEST_HOLD_SECONDS set, it stays until its window is closed.
"""
import json
import os
import sys
import tkinter

import click
import colorama
import PIL
from PIL import Image, ImageDraw, ImageTk

image = Image.new("RGB", (240, 120), "#1d3557")
draw = ImageDraw.Draw(image)
draw.ellipse((20, 15, 110, 105), fill="#e63946")
draw.rectangle((130, 25, 220, 95), fill="#f1faee")
draw.text((140, 52), "Pillow", fill="#1d3557")

root = tkinter.Tk()
root.title("Quenlow")
photo = ImageTk.PhotoImage(image)
tkinter.Label(root, image=photo).pack(padx=16, pady=(16, 8))
tkinter.Label(root, text="Pillow %s and click %s on CPython %s with Tk %s"
              % (PIL.__version__, click.__version__, sys.version.split()[0],
                 root.getvar("tk_patchLevel")), padx=16).pack()
tkinter.Label(root, text="started by Quenlow.exe", pady=8).pack()
root.update()
record = {"executable": sys.executable, "pillow": PIL.__version__, "click": click.__version__,
          "colorama": colorama.__file__, "pillow_file": PIL.__file__,
          "photo": [photo.width(), photo.height()],
          # Read back from Tk: the pixel that Pillow drew red.
          "pixel": root.tk.call(str(photo), "get", 60, 60),
          "tk_patchlevel": root.getvar("tk_patchLevel")}
hold = float(os.environ.get("QUENLOW_TEST_HOLD_SECONDS") or 0)
if hold:
    root.after(int(hold * 1000), root.destroy)
    root.mainloop()
elif os.environ.get("QUENLOW_TEST_RECORD"):
    root.destroy()
else:
    # Started as a user starts it (scripts/release's start stage): an
    # application, until its window is closed.
    root.mainloop()
if os.environ.get("QUENLOW_TEST_RECORD"):
    with open(os.environ["QUENLOW_TEST_RECORD"], "w", encoding="utf-8") as out:
        json.dump(record, out, indent=1)
sys.exit(int(os.environ.get("QUENLOW_TEST_ENDING") or 0))
