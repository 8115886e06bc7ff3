"""velvona: client library for the broker's trading interface."""


def _load_pyarrow_libraries() -> None:
    """Loads pyarrow's own libarrow and libparquet from wherever pyarrow is
    installed. The module finds them beside itself, in the pyarrow of the
    same site folder; when pyarrow sits in another one (the system's, under
    a virtual environment that sees it, or the user's), they are loaded here
    first, and the module then takes the ones already loaded. pyarrow itself
    is not imported: that costs a fifth of a second."""
    import ctypes
    import importlib.util
    import pathlib

    spec = importlib.util.find_spec("pyarrow")
    for folder in (spec.submodule_search_locations or []) if spec else []:
        for stem in ("libarrow", "libparquet"):
            for lib in sorted(pathlib.Path(folder).glob(stem + ".so.[0-9]*")):
                ctypes.CDLL(str(lib))


try:
    from . import _core
except ImportError as e:
    if "libarrow" not in str(e) and "libparquet" not in str(e):
        raise
    _load_pyarrow_libraries()
    from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__version__ = _core.get_version()
