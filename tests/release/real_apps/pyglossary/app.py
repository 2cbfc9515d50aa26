"""PyGlossary's Tk interface, started by Quenlow.exe as its own
pyglossary script starts it, with --ui=tk."""
import sys

from pyglossary.ui.main import mainNoExit

status = mainNoExit([sys.argv[0], "--ui=tk", *sys.argv[1:]])
# Its Tk interface returns nothing once its window is closed, which
# mainNoExit counts as a failed conversion: 1 after every close. Closed
# is how this application ends well.
sys.exit(0 if status == 1 else status)
