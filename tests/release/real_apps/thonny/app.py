"""Thonny, the Python IDE from PyPI, started by Quenlow.exe as its own
thonny.exe starts it."""
import sys

import thonny

sys.exit(thonny.launch())
