"""python3 -m quenlow.packager, which scripts/package runs."""
from .. import script_entry
from .main import main

script_entry.run(main, "scripts/package")
