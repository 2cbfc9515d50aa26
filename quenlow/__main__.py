"""python -m quenlow: the `quenlow` command."""
from .cli import main

main()
