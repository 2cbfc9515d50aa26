"""py-mind-memo, started by Quenlow.exe as its own py_mind_memo script
starts it."""
import sys

from py_mind_memo.main import main

sys.exit(main())
