"""``python3 -m brindle``: the ``brindle`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
