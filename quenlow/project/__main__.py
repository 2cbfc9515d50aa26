"""python3 -m quenlow.project, which scripts/release runs."""
from .. import script_entry
from .main import main

script_entry.run(main, "scripts/release")
