"""python3 -m quenlow.assembly, which scripts/runtime runs."""
from .. import script_entry
from .main import main

script_entry.run(main, "scripts/runtime")
