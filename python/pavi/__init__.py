"""Pavi's engine from Python: one output stream mixing many voices, each with a live speed
(through zero into reverse), loop, gain, pan and sample-exact starts, ramps, queues and
groups; sounds from numpy arrays or any file libsndfile reads, held in memory or streamed;
and an offline engine that renders what a device would get, frame for frame.

    import numpy as np, pavi
    with pavi.Engine() as engine:
        tone = np.sin(2 * np.pi * 440 * np.arange(48000) / 48000) * 0.2
        engine.play(pavi.Sound(tone, 48000), speed=-1, start=47999).wait()

Threads: every call may come from any thread unless its docstring says otherwise; the
audio thread never runs Python. on_end functions run on the engine's end threads with the
GIL taken; an exception in one goes to sys.unraisablehook. Every failing call raises
pavi.Error (or a subclass: NoSuchFileError, BadArgumentError, NoMemoryError).

The library is libpavi.so.0, found by its soname, or the file that PAVI_LIBRARY names.
"""

from ._engine import Device, Engine, EngineInfo, Group, Sound, Voice, read, resume_together
from ._errors import BadArgumentError, Error, NoMemoryError, NoSuchFileError, Result
from ._lib import ffi as _ffi, lib as _library

__version__ = _ffi.string(_library.PV_version()).decode()

__all__ = [
    "BadArgumentError",
    "Device",
    "Engine",
    "EngineInfo",
    "Error",
    "Group",
    "NoMemoryError",
    "NoSuchFileError",
    "Result",
    "Sound",
    "Voice",
    "read",
    "resume_together",
]
