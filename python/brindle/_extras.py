"""Optional dependencies: import them on first use, or say which extra installs them."""

from __future__ import annotations

import importlib
from types import ModuleType


def require(module_name: str, extra: str, what: str | None = None) -> ModuleType:
    """Import ``module_name``, or raise ImportError naming the ``brindle`` extra that installs it.

    ``what`` names the feature in the message (``"to_parquet"``); without it the message names
    the module alone.
    """
    try:
        return importlib.import_module(module_name)
    except ImportError as err:
        top = module_name.split(".")[0]
        need = f"{what} needs {top}" if what else f"{top} is not installed"
        raise ImportError(f"{need}: pip install 'brindle[{extra}]'", name=top) from err
