"""pygubu-designer, the Tk interface designer from PyPI, started by
Quenlow.exe as its own pygubu-designer script starts it."""
import sys

from pygubudesigner.main import start_pygubu

sys.exit(start_pygubu())
