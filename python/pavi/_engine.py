"""Sounds, engines, voices and groups over libpavi's engine.

Threads: every call may come from any thread, unless it says otherwise. An engine's
audio thread never runs Python; `on_end` functions run on the engine's end threads
with the GIL taken. Every call releases the GIL while the library works.
"""

import atexit
import itertools
import os
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Iterable, Optional, Union

import numpy as np

from ._errors import BadArgumentError, Error, Result, check
from ._lib import ffi, lib, libc

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_QUALITIES = {
    "drop": lib.PV_QUALITY_DROP,
    "linear": lib.PV_QUALITY_LINEAR,
    "cubic": lib.PV_QUALITY_CUBIC,
    "sinc": lib.PV_QUALITY_SINC,
}
_PARAMETERS = {"speed": lib.PV_PARAMETER_SPEED, "gain": lib.PV_PARAMETER_GAIN, "pan": lib.PV_PARAMETER_PAN}
_SHAPES = {"linear": lib.PV_RAMP_LINEAR, "exponential": lib.PV_RAMP_EXPONENTIAL}


def _bad(text: str) -> BadArgumentError:
    return BadArgumentError(Result.BAD_ARGUMENT, text)


def _choice(table: dict, value: str, what: str) -> int:
    if value not in table:
        raise _bad(f"{what} {value!r} is none of {', '.join(table)}")
    return table[value]


def _frame(value: int, what: str) -> int:
    """An output or sound frame for a uint64_t argument."""
    frame = int(value)
    if frame < 0:
        raise _bad(f"{what} {value} is negative")
    return frame


def _control(name: str, set_value, doc: str, kind=float) -> property:
    """A property that reads back the value last set, held in `_<name>`, and sets it by
    `set_value(handle, value)`."""
    held = "_" + name

    def get(self):
        return getattr(self, held)

    def set(self, value):
        check(set_value(self._live(), value))
        setattr(self, held, kind(value))

    return property(get, set, doc=doc)


class Sound:
    """Samples in memory: a float32 numpy array of shape (frames, channels) and its rate.

    `Sound(array, rate)` takes any array of shape (frames,) or (frames, channels); a
    C-contiguous float32 array is played where it is, without a copy, so a change to it is
    heard (others are converted once). The sound keeps its array while any voice plays it,
    whatever the caller drops meanwhile. `channel_mask` names the channels' speakers (the
    PV_SPEAKER_* bits of pavi_engine.h); 0 takes the standard layout for the count.
    """

    def __init__(self, array, rate: float, *, channel_mask: int = 0):
        samples = np.ascontiguousarray(array, dtype=np.float32)
        if samples.ndim == 1:
            samples = samples.reshape(-1, 1)
        if samples.ndim != 2 or not 1 <= samples.shape[1] <= 255:
            raise _bad(f"a sound's array has the shape (frames,) or (frames, 1 to 255), not {np.shape(array)}")
        if samples.shape[0] > 0xFFFFFFFF:
            raise Error(Result.TOO_LONG, f"{samples.shape[0]} frames")
        self._samples = samples
        self._stream = ffi.new("PV_audio_stream *")
        self._stream.pcm_data = ffi.from_buffer("float[]", samples, require_writable=False)
        self._stream.sample_rate = rate
        self._stream.channel_count = samples.shape[1]
        self._stream.sample_count = samples.shape[0]
        self.channel_mask = channel_mask

    @property
    def samples(self) -> np.ndarray:
        """The array played: float32, shape (frames, channels)."""
        return self._samples

    @property
    def rate(self) -> float:
        """Frames per second."""
        return self._stream.sample_rate

    @property
    def frames(self) -> int:
        return self._samples.shape[0]

    @property
    def channels(self) -> int:
        return self._samples.shape[1]

    def __repr__(self) -> str:
        return f"<pavi.Sound {self.frames} frames x {self.channels} at {self.rate:g} Hz>"


def read(path: PathLike) -> Sound:
    """Reads a sound file whole (every format libsndfile reads, and MP3) into a Sound whose
    array is the memory the library decoded into, freed with the array."""
    stream = ffi.new("PV_audio_stream **")
    mask = ffi.new("uint32_t *")
    check(lib.PV_read_sound_file(os.fsencode(path), stream, mask), os.fsdecode(path))
    record = stream[0]
    frames, channels = record.sample_count, record.channel_count
    pcm = ffi.gc(record.pcm_data, libc.free)
    rate = record.sample_rate
    libc.free(record)
    samples = np.frombuffer(ffi.buffer(pcm, frames * channels * 4), dtype=np.float32)
    return Sound(samples.reshape(frames, channels), rate, channel_mask=mask[0])


def file_frames(path: PathLike) -> int:
    """The frame count of the sound file at `path`, from its headers."""
    info = ffi.new("PV_sound_file_info *")
    check(lib.PV_read_sound_file_info(os.fsencode(path), info), os.fsdecode(path))
    return info.frame_count


@dataclass(frozen=True)
class Device:
    """An output device, as PortAudio lists it."""

    index: int
    name: str
    channels: int
    default_rate: float
    default_latency: float
    is_default: bool


@dataclass(frozen=True)
class EngineInfo:
    """What an engine's stream does: rate, channels, output latency in seconds (0 offline),
    frames played, underruns counted and the stream's result (Result.OK while it plays)."""

    rate: float
    channels: int
    output_latency: float
    frames_played: int
    underruns: int
    stream_result: Result


# The voices whose end function is still due, by the key handed to the library as its context:
# they, and the sounds they play, stay alive until it runs or they are released.
_pending: dict = {}
_keys = itertools.count(1)
# On an end thread, the voice whose on_end function runs.
_in_end = threading.local()
# Notified as each voice finishes, for Voice.wait.
_finishing = threading.Condition()
_VOICE_OPTIONS = ffi.typeof("PV_voice_options *")
_VOICE_HANDLE = ffi.typeof("PV_voice **")
_CONTEXT = ffi.typeof("void *")


@ffi.callback("void(PV_voice *, void *)")
def _voice_ended(handle, context):
    voice = _pending.pop(int(ffi.cast("uintptr_t", context)), None)
    if voice is not None:
        if voice._handle is None and not voice._released:  # it ended before play() returned
            voice._handle = handle
        voice._end()


_open_engines: "weakref.WeakSet[Engine]" = weakref.WeakSet()


@atexit.register
def _close_open_engines():
    for engine in list(_open_engines):
        engine.close()


class Engine:
    """One output stream on one device (or none: `offline=True`), mixing many voices.

    `device` is a device's name or index (see Engine.devices()), None for the default;
    `rate` (frames per second), `channels` and `latency` (seconds) None for the device's
    defaults (offline: 48000 and 2); `voices` is how many voices may exist at once.
    Use it as a context manager, or call close(); open engines are closed at exit.
    """

    def __init__(
        self,
        device: Union[str, int, None] = None,
        rate: Optional[float] = None,
        channels: Optional[int] = None,
        latency: Optional[float] = None,
        voices: int = 256,
        offline: bool = False,
    ):
        options = ffi.new("PV_engine_options *")
        lib.PV_default_engine_options(options)
        if isinstance(device, str):
            name = ffi.new("char[]", device.encode())
            options.device_name = name
        elif device is not None:
            options.device_index = device
        options.sample_rate = rate or 0
        options.channel_count = channels or 0
        options.latency = latency or 0
        options.voice_count = voices
        options.offline = offline
        handle = ffi.new("PV_engine **")
        check(lib.PV_open_engine(options, handle))
        self._handle = handle[0]
        self._channels = self.info.channels
        self._gain = 1.0
        self.offline = offline
        _open_engines.add(self)

    @staticmethod
    def devices() -> list[Device]:
        """The output devices. Starts and ends PortAudio for the list."""
        devices = ffi.new("PV_device_info **")
        count = ffi.new("int *")
        check(lib.PV_list_devices(devices, count))
        try:
            return [
                Device(d.index, ffi.string(d.name).decode(errors="replace"), d.output_channel_count,
                       d.default_sample_rate, d.default_latency, bool(d.is_default))
                for d in (devices[0][i] for i in range(count[0]))
            ]
        finally:
            libc.free(devices[0])

    def _live(self):
        if self._handle is None:
            raise Error(Result.BAD_STATE, "the engine is closed")
        return self._handle

    def close(self) -> None:
        """Stops every voice (each fades out), runs the on_end functions still due, closes the
        stream and frees the engine; its voices and groups are unusable afterwards. Does
        nothing on a closed engine. Must not be called from an on_end function."""
        if self._handle is None:
            return
        if getattr(_in_end, "voice", None) is not None:
            raise Error(Result.BAD_STATE, "an engine cannot be closed from an on_end function")
        result = lib.PV_close_engine(self._handle)
        self._handle = None
        _open_engines.discard(self)
        check(result)

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    @property
    def info(self) -> EngineInfo:
        info = ffi.new("PV_engine_info *")
        check(lib.PV_get_engine_info(self._live(), info))
        return EngineInfo(info.sample_rate, info.channel_count, info.output_latency,
                          info.frames_played, info.underrun_count, Result(info.stream_result))

    @property
    def time(self) -> int:
        """The output frame the mixer renders next, counted from 0. On a device the frame heard
        now is about info.output_latency x rate frames behind."""
        frame = ffi.new("uint64_t *")
        check(lib.PV_get_engine_time(self._live(), frame))
        return frame[0]

    gain = _control("gain", lib.PV_set_engine_gain,
                    "The master gain (-1e6 to 1e6, 1 at the open), over the whole mix; a change"
                    " is declicked over 2 ms.")

    def render(self, frames: int) -> np.ndarray:
        """The next `frames` frames of an offline engine, float32 of shape (frames, channels),
        rendered on the calling thread; the on_end functions of the voices that ended in them
        have run when it returns. Must not be called from an on_end function."""
        handle = self._live()
        out = np.zeros((_frame(frames, "frames"), self._channels), dtype=np.float32)
        check(lib.PV_render_engine(handle, ffi.from_buffer("float[]", out), out.shape[0]))
        return out

    def play(
        self,
        sound: Union[Sound, PathLike],
        speed: float = 1,
        gain: float = 1,
        pan: float = 0,
        loop: bool = False,
        loop_region: Optional[tuple[int, int]] = None,
        start: float = 0,
        paused: bool = False,
        quality: str = "sinc",
        on_end: Optional[Callable[["Voice"], None]] = None,
    ) -> "Voice":
        """Starts a voice of `sound`: a Sound, or a file's path, streamed from the file as it
        plays (in either direction, in bounded memory).

        `speed` is in frames of the sound per frame at its own rate (negative plays
        backwards); `gain` a linear factor; `pan` -1 (left) to 1 (right); `loop_region` the
        first frame and the frame after the region looped (end 0: the sound's end); `start`
        the frame it starts from; `paused` starts it paused (see resume_together);
        `quality` one of "drop", "linear", "cubic", "sinc". `on_end(voice)` runs once when it
        ends (its sound ran out, it was stopped, its stream failed, or the engine closed),
        unless it is released first, on an end thread of the engine's with the GIL taken;
        an exception it raises goes to sys.unraisablehook.
        """
        key = next(_keys)
        options = ffi.new(_VOICE_OPTIONS, {
            "speed": speed, "gain": gain, "pan": pan, "loop": loop, "start_frame": start,
            "paused": paused, "quality": _choice(_QUALITIES, quality, "quality"),
            "end_function": _voice_ended, "end_context": ffi.cast(_CONTEXT, key)})
        if loop_region is not None:
            options.loop_start = _frame(loop_region[0], "loop start")
            options.loop_end = _frame(loop_region[1], "loop end")
        if isinstance(sound, (str, bytes, os.PathLike)):
            path = os.fsdecode(sound)
            sound = None
        elif not isinstance(sound, Sound):
            raise _bad(f"play takes a Sound or a path, not {type(sound).__name__}")
        engine = self._live()
        # Pending before the call: the voice may end, and its end function run, before the
        # call has returned here.
        voice = Voice(self, key, sound, speed, gain, pan, bool(loop), on_end)
        _pending[key] = voice
        handle = ffi.new(_VOICE_HANDLE)
        try:
            if sound is None:
                check(lib.PV_play_sound_file(engine, os.fsencode(path), options, 0, handle), path)
            else:
                options.channel_mask = sound.channel_mask
                check(lib.PV_play_sound(engine, sound._stream, options, handle))
        except Error:
            _pending.pop(key, None)
            raise
        voice._handle = handle[0]
        return voice

    def create_group(self) -> "Group":
        """A new group (a bus) of the engine, gain 1, pan 0; at most 64 exist at once."""
        handle = ffi.new("PV_group **")
        check(lib.PV_create_group(self._live(), handle))
        return Group(self, handle[0])


class Voice:
    """One sound playing on one engine, from a slot of its pool (made by Engine.play).

    The engine keeps a voice, and its sound, until the voice has ended or is released; a
    voice that has ended gives its slot back once the program drops it, or at release().
    The controls return at once and take effect in the next buffer. `speed`, `gain` and
    `pan` read back the value last set or ramped to.
    """

    __slots__ = ("_engine", "_handle", "_key", "_sound", "_speed", "_gain", "_pan", "_loop",
                 "_on_end", "_group", "_finished", "_released")

    def __init__(self, engine, key, sound, speed, gain, pan, loop, on_end):
        self._engine = engine
        self._handle = None
        self._key = key
        self._sound = sound
        self._speed, self._gain, self._pan, self._loop = speed, gain, pan, loop
        self._on_end = on_end
        self._group: Optional[Group] = None
        self._finished = False  # ended, and its on_end returned
        self._released = False

    def _live(self):
        if self._handle is None or self._engine._handle is None:
            raise Error(Result.BAD_STATE, "the voice is released or its engine closed")
        return self._handle

    def _end(self):
        # On an end thread, once: the library reads the sound no more.
        self._sound = None
        try:
            if self._on_end is not None:
                _in_end.voice = self
                self._on_end(self)
        finally:
            _in_end.voice = None
            with _finishing:
                self._finished = True
                _finishing.notify_all()

    def __del__(self):
        # Reached only once the voice has ended or is released: pending voices are kept.
        if self._handle is not None and self._engine._handle is not None:
            lib.PV_release_voice(self._handle)

    def _state(self):
        state = ffi.new("PV_voice_state *")
        check(lib.PV_get_voice_state(self._live(), state))
        return state

    speed = _control("speed", lib.PV_set_voice_speed,
                     "Frames of the sound per frame at its rate: any finite value, through 0 into"
                     " reverse.")

    gain = _control("gain", lib.PV_set_voice_gain,
                    "A linear factor, -1e6 to 1e6; a change is declicked over 2 ms.")

    pan = _control("pan", lib.PV_set_voice_pan,
                   "-1 (left) to 1 (right); 0 leaves the sound as it is.")

    loop = _control("loop", lib.PV_set_voice_loop,
                    "Whether the voice wraps at the ends of its loop region.", bool)

    @property
    def position(self) -> float:
        """The frame of the sound heard now (on a device, to within a buffer)."""
        return self._state().position

    @property
    def paused(self) -> bool:
        return bool(self._state().paused)

    @property
    def ended(self) -> bool:
        return bool(self._state().ended)

    @property
    def end_result(self) -> Result:
        """Result.OK, or why the voice ended early (DEVICE_GONE, UNREADABLE_FILE)."""
        return Result(self._state().end_result)

    @property
    def group(self) -> Optional["Group"]:
        """The voice's group; None for the engine's own."""
        group = self._group
        return group if group is not None and group._handle is not None else None

    @group.setter
    def group(self, group: Optional["Group"]) -> None:
        check(lib.PV_set_voice_group(self._live(), ffi.NULL if group is None else group._live()))
        self._group = group

    def pause(self) -> None:
        """Pauses, fading out over 2 ms."""
        check(lib.PV_pause_voice(self._live()))

    def resume(self) -> None:
        """Resumes, fading in over 2 ms (a voice started paused at its first frame starts whole)."""
        check(lib.PV_resume_voice(self._live()))

    def seek(self, frame: float) -> None:
        """Moves to `frame` of the sound (0 to its frame count); a streamed voice first waits,
        at most 100 ms, for the frame to be decoded."""
        check(lib.PV_seek_voice(self._live(), frame))

    def stop(self) -> None:
        """Fades out over 5 ms, then ends the voice (its on_end runs)."""
        check(lib.PV_stop_voice(self._live()))

    def release(self) -> None:
        """Ends the voice if it plays (fading out, without its on_end unless that is already
        running), waits until the audio thread has let go of it and gives its slot back. The
        voice is unusable afterwards. May be called from an on_end function."""
        handle = self._live()
        _pending.pop(self._key, None)
        self._released = True
        self._handle = None
        try:
            check(lib.PV_release_voice(handle))
        finally:
            self._sound = None

    def queue(self, next_voice: "Voice") -> None:
        """Resumes `next_voice`, a paused voice of the same engine, on the output frame right
        after this voice's last one when it runs out of its sound: no gap, no repeated frame."""
        check(lib.PV_queue_voice(self._live(), next_voice._live()))

    def start_at(self, frame: int) -> None:
        """Resumes this paused voice so that its first frame lands on output frame `frame`
        (see Engine.time); voices started on one frame start together, sample-exact."""
        check(lib.PV_start_voice_at(self._live(), _frame(frame, "frame")))

    def ramp(self, parameter: str, target: float, end_frame: int, shape: str = "linear") -> None:
        """Moves "speed", "gain" or "pan" from its value at the next buffer to `target`, reached
        exactly on output frame `end_frame`, frame by frame; `shape` "linear" or "exponential"
        (a gain's, in even steps of decibels)."""
        code = _choice(_PARAMETERS, parameter, "parameter")
        check(lib.PV_ramp_voice(self._live(), code, target, _frame(end_frame, "end frame"),
                                _choice(_SHAPES, shape, "shape")))
        setattr(self, "_" + parameter, target)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the voice has ended and its on_end has returned, at most `timeout`
        seconds (None: no bound); True once it has. On an offline engine only render() makes
        a voice end. Must not be called from the voice's own on_end."""
        self._live()
        if getattr(_in_end, "voice", None) is self:
            raise Error(Result.BAD_STATE, "a voice cannot wait for itself in its on_end function")
        with _finishing:
            return _finishing.wait_for(lambda: self._finished, timeout)

    def __repr__(self) -> str:
        return f"<pavi.Voice {'released' if self._handle is None else 'of ' + repr(self._engine)}>"


def resume_together(voices: Iterable[Voice]) -> None:
    """Resumes paused voices of one engine on one output frame: the first of the next buffer."""
    handles = [voice._live() for voice in voices]
    check(lib.PV_resume_voices(ffi.new("PV_voice *[]", handles), len(handles)))


class Group:
    """A group (a bus) of voices: their mix, then the group's gain and pan, joins the output
    before the master gain. Made by Engine.create_group; a voice joins by `voice.group = g`.
    `gain` and `pan` read back the value last set."""

    def __init__(self, engine: Engine, handle):
        self._engine = engine
        self._handle = handle
        self._gain = 1.0
        self._pan = 0.0

    def _live(self):
        if self._handle is None or self._engine._handle is None:
            raise Error(Result.BAD_STATE, "the group is released or its engine closed")
        return self._handle

    gain = _control("gain", lib.PV_set_group_gain,
                    "-1e6 to 1e6, over the group's mix; declicked over 2 ms.")

    pan = _control("pan", lib.PV_set_group_pan,
                   "-1 to 1, over the group's mix, by the rule of a voice's pan.")

    def pause(self) -> None:
        """Pauses every voice in the group now."""
        check(lib.PV_pause_group(self._live()))

    def resume(self) -> None:
        """Resumes every voice in the group now, on one output frame."""
        check(lib.PV_resume_group(self._live()))

    def stop(self) -> None:
        """Stops every voice in the group now (their on_end functions run)."""
        check(lib.PV_stop_group(self._live()))

    def release(self) -> None:
        """Gives the group back; its voices go to the engine's own. Waits for the buffer being
        mixed. The group is unusable afterwards."""
        handle = self._live()
        self._handle = None
        check(lib.PV_release_group(handle))
