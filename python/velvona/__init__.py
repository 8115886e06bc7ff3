"""velvona: client library for the broker's trading interface."""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__version__ = _core.get_version()
