"""python3 -m release.assembly, which scripts/runtime runs."""
from .. import script_entry
from .main import main
from .parts import PartRefusal

script_entry.run(main, "scripts/runtime", (PartRefusal,))
