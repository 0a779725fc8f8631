"""Results of the library's calls, and the exceptions that carry them."""

import enum

from ._lib import ffi, lib


class Result(enum.IntEnum):
    """A PV_result: what a call of the library says, 0 for success."""

    OK = lib.PV_OK
    NO_MEMORY = lib.PV_ERROR_NO_MEMORY
    BAD_ARGUMENT = lib.PV_ERROR_BAD_ARGUMENT
    BAD_STATE = lib.PV_ERROR_BAD_STATE
    NO_SUCH_FILE = lib.PV_ERROR_NO_SUCH_FILE
    UNREADABLE_FILE = lib.PV_ERROR_UNREADABLE_FILE
    UNSUPPORTED_FORMAT = lib.PV_ERROR_UNSUPPORTED_FORMAT
    TOO_LONG = lib.PV_ERROR_TOO_LONG
    NO_DEVICE = lib.PV_ERROR_NO_DEVICE
    DEVICE_BUSY = lib.PV_ERROR_DEVICE_BUSY
    DEVICE_GONE = lib.PV_ERROR_DEVICE_GONE
    FORMAT_REFUSED = lib.PV_ERROR_FORMAT_REFUSED
    AUDIO_SYSTEM = lib.PV_ERROR_AUDIO_SYSTEM
    NO_VOICE = lib.PV_ERROR_NO_VOICE
    NO_GROUP = lib.PV_ERROR_NO_GROUP

    @classmethod
    def _missing_(cls, value):
        # A result of a newer library than this module: still a Result, named by its number.
        if not isinstance(value, int):
            return None
        result = int.__new__(cls, value)
        result._name_ = f"RESULT_{value}"
        result._value_ = value
        return result

    @property
    def text(self) -> str:
        """The library's short English text for the result."""
        return ffi.string(lib.PV_result_text(self)).decode()


class Error(Exception):
    """A call of the library failed: `result` says why, `detail` what the library said beside it
    (a file or device name and the reader's or PortAudio's words; "" when nothing)."""

    def __init__(self, result: Result, detail: str = ""):
        super().__init__(f"{result.text}: {detail}" if detail else result.text)
        self.result = result
        self.detail = detail


class NoSuchFileError(Error, FileNotFoundError):
    """Result.NO_SUCH_FILE: the file does not exist. `filename` is the path asked."""

    def __init__(self, result: Result, detail: str = "", filename: str | None = None):
        super().__init__(result, detail)
        self.filename = filename


class BadArgumentError(Error, ValueError):
    """Result.BAD_ARGUMENT: an argument out of range, or of a kind the call does not take."""


class NoMemoryError(Error, MemoryError):
    """Result.NO_MEMORY: an allocation failed."""


_CLASSES = {Result.BAD_ARGUMENT: BadArgumentError, Result.NO_MEMORY: NoMemoryError}


def error(result: int, detail: str = "", filename: str | None = None) -> Error:
    """The exception for a failing `result`."""
    result = Result(result)
    if result == Result.NO_SUCH_FILE:
        return NoSuchFileError(result, detail, filename)
    return _CLASSES.get(result, Error)(result, detail)


def check(result: int, filename: str | None = None) -> None:
    """Raises the exception for `result` unless it is PV_OK, with the calling thread's detail."""
    if result != lib.PV_OK:
        raise error(result, ffi.string(lib.PV_last_error_detail()).decode(errors="replace"), filename)
