"""The package against the offline engine, frame for frame, with numpy's arithmetic as the oracle."""

import gc
import itertools
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import pavi

RATE = 48000
FRAMES = 1000


@pytest.fixture
def engine():
    with pavi.Engine(offline=True, rate=RATE) as engine:
        yield engine


@pytest.fixture
def noise():
    return np.random.default_rng(7).uniform(-1, 1, (FRAMES, 2)).astype(np.float32)


def heard(engine, frames):
    """The next `frames` frames rendered, in pieces of uneven sizes as a device asks for them."""
    pieces, rendered = [], 0
    for size in itertools.cycle((1, 127, 256, 4097)):
        if rendered == frames:
            return np.concatenate(pieces)
        size = min(size, frames - rendered)
        pieces.append(engine.render(size))
        rendered += size


def padded(frames, length):
    return np.concatenate([frames, np.zeros((length - len(frames), frames.shape[1]), np.float32)])


# (what, play's arguments, the frames heard as numpy computes them from the sound)
CASES = [
    ("speed 1 is the sound itself", {}, lambda a: a),
    ("speed 2 is the sound decimated", {"speed": 2}, lambda a: a[::2]),
    ("speed -1 from the last frame is the sound reversed", {"speed": -1, "start": FRAMES - 1}, lambda a: a[::-1]),
    ("gain 0.5 halves every sample", {"gain": 0.5}, lambda a: a * 0.5),
    ("pan -1 silences the right side", {"pan": -1}, lambda a: a * [1, 0]),
    ("a loop repeats the sound", {"loop": True}, lambda a: np.concatenate([a, a, a[:500]])),
    ("a loop region repeats its frames", {"loop": True, "loop_region": (200, 300)},
     lambda a: np.concatenate([a[:300]] + [a[200:300]] * 10)),
]


@pytest.mark.parametrize("arguments, oracle", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_sound_plays_frame_for_frame_as_numpy_computes_it(engine, noise, arguments, oracle):
    expected = oracle(noise).astype(np.float32)
    voice = engine.play(pavi.Sound(noise, RATE), quality="drop", **arguments)
    looping = arguments.get("loop", False)
    # Then silence, unless it loops on.
    length = len(expected) + (0 if looping else 300)
    np.testing.assert_array_equal(heard(engine, length), padded(expected, length))
    assert voice.ended != looping


def test_the_array_is_played_where_it_is_and_others_are_converted(engine, noise):
    sound = pavi.Sound(noise, RATE)
    assert sound.samples is noise
    noise[100] = 0.25  # after the Sound was made: heard
    converted = pavi.Sound(noise[:, 0].astype(np.float64), RATE)
    assert (sound.frames, sound.channels, converted.channels) == (FRAMES, 2, 1)
    engine.play(sound, quality="drop")
    mono = pavi.Engine(offline=True, rate=RATE, channels=1)
    with mono:
        mono.play(converted, quality="drop")
        np.testing.assert_array_equal(mono.render(FRAMES)[:, 0], noise[:, 0])
    np.testing.assert_array_equal(engine.render(FRAMES), noise)


def test_the_voice_controls_act_on_the_frames_they_name(engine, noise):
    sound = pavi.Sound(noise, RATE)
    first = engine.play(sound, quality="drop", paused=True)
    second = engine.play(sound, quality="drop", paused=True, gain=0.5)
    queued = engine.play(sound, quality="drop", paused=True, speed=-1, start=FRAMES - 1)
    first.start_at(100)
    first.queue(queued)
    assert engine.time == 0 and first.position == 0
    out = heard(engine, 100 + 2 * FRAMES)
    np.testing.assert_array_equal(out, padded(np.concatenate([np.zeros((100, 2)), noise, noise[::-1]]), len(out)))
    assert first.ended and queued.ended and not second.ended and second.paused
    pavi.resume_together([second])
    np.testing.assert_array_equal(engine.render(FRAMES), noise * 0.5)
    assert engine.time == 100 + 3 * FRAMES


def test_ramps_groups_and_the_master_gain_scale_what_is_heard(engine):
    ones = pavi.Sound(np.ones((FRAMES, 2), np.float32), RATE)
    grouped = engine.play(ones, quality="drop", loop=True)
    group = engine.create_group()
    grouped.group = group
    group.gain = 0  # declicked over 2 ms (96 frames)
    engine.render(200)
    free = engine.play(ones, quality="drop", loop=True)
    free.ramp("gain", 0, engine.time + 100)
    out = engine.render(100)[:, 0]
    np.testing.assert_allclose(out, 1 - np.arange(100) / 100, atol=1e-6)
    assert (free.gain, grouped.group) == (0, group)
    group.release()
    assert grouped.group is None
    engine.gain = 0.5
    engine.render(200)
    np.testing.assert_allclose(engine.render(10)[:, 0], 0.5, atol=1e-6)


def test_failing_calls_raise_the_result_s_exception(engine, tmp_path):
    text = tmp_path / "words.wav"
    text.write_text("not a sound at all, only words in a file named as one")
    missing = str(tmp_path / "missing.wav")
    sound = pavi.Sound(np.zeros(10, np.float32), RATE)
    released = engine.play(sound, paused=True)
    released.release()
    cases = [
        (lambda: pavi.read(missing), FileNotFoundError, pavi.Result.NO_SUCH_FILE),
        (lambda: engine.play(missing), FileNotFoundError, pavi.Result.NO_SUCH_FILE),
        (lambda: pavi.read(text), pavi.Error, pavi.Result.UNSUPPORTED_FORMAT),
        (lambda: engine.play(sound, gain=2e6), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: engine.play(sound, quality="best"), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: engine.play(np.zeros(3)), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: pavi.Sound(np.zeros((3, 2, 2)), RATE), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: pavi.Engine(offline=True, channels=33), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: engine.render(-1), ValueError, pavi.Result.BAD_ARGUMENT),
        (lambda: released.pause(), pavi.Error, pavi.Result.BAD_STATE),
        (lambda: [engine.create_group() for _ in range(65)], pavi.Error, pavi.Result.NO_GROUP),
    ]
    for call, kind, result in cases:
        with pytest.raises(kind) as raised:
            call()
        assert isinstance(raised.value, pavi.Error) and raised.value.result == result
    with pytest.raises(pavi.NoSuchFileError) as raised:
        pavi.read(missing)
    assert raised.value.filename == missing and missing in raised.value.detail
    with pavi.Engine(offline=True, voices=1) as full:
        full.play(sound)
        with pytest.raises(pavi.Error) as raised:
            full.play(sound)
        assert raised.value.result == pavi.Result.NO_VOICE and not isinstance(raised.value, ValueError)


def test_on_end_runs_once_on_an_end_thread_and_its_exception_reaches_the_hook(engine, monkeypatch):
    calls = []
    sound = pavi.Sound(np.ones(100, np.float32), RATE)

    def record(voice):
        calls.append((voice, threading.get_ident()))

    ran_out = engine.play(sound, on_end=record)
    stopped = engine.play(sound, on_end=record, loop=True)
    engine.render(150)
    stopped.stop()
    engine.render(1000)
    closed = pavi.Engine(offline=True)
    at_close = closed.play(sound, paused=True, on_end=record)
    closed.close()
    assert [voice for voice, _ in calls] == [ran_out, stopped, at_close]
    assert threading.get_ident() not in {thread for _, thread in calls}
    assert ran_out.wait(0) and stopped.end_result == pavi.Result.OK

    raised = []
    monkeypatch.setattr(sys, "unraisablehook", raised.append)
    failing = engine.play(sound, on_end=lambda voice: 1 / 0)
    engine.render(200)
    assert failing.wait(0) and [r.exc_type for r in raised] == [ZeroDivisionError]
    after = engine.play(sound, quality="drop")
    assert engine.render(1)[0, 0] == 1 and not after.ended


def test_on_end_may_release_its_own_voice_but_not_wait_for_it_nor_close_the_engine(engine):
    released, refused = [], []

    def release(voice):
        for call in (lambda: voice.wait(1), engine.close, lambda: engine.render(1)):
            with pytest.raises(pavi.Error) as raised:
                call()
            refused.append(raised.value.result)
        voice.release()
        released.append(voice)

    voice = engine.play(pavi.Sound(np.ones(10, np.float32), RATE), on_end=release)
    engine.render(20)
    assert released == [voice] and refused == [pavi.Result.BAD_STATE] * 3
    with pytest.raises(pavi.Error):
        voice.position


def test_a_sound_s_array_lives_until_its_voices_have_ended(engine):
    # Kept: the voice object; dropped: the caller's array and sound. Then the same for a
    # voice released before its end, and one the caller does not keep.
    for keep_voice, release in [(True, False), (True, True), (False, False)]:
        array = np.ones((300, 2), np.float32)
        alive = weakref.ref(array)
        voice = engine.play(pavi.Sound(array, RATE), quality="drop")
        del array
        if not keep_voice:
            del voice
        engine.render(200)
        gc.collect()
        assert alive() is not None
        if release:
            voice.release()
        else:
            engine.render(200)
        gc.collect()
        assert alive() is None


def test_a_streamed_file_renders_as_the_sound_read_and_as_sox_decodes_it(engine, tmp_path):
    path = tmp_path / "sweep.flac"
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", str(path),
                    "synth", "0.05", "sine", "300-3000"], check=True)
    decoded = np.frombuffer(subprocess.run(["sox", str(path), "-t", "f32", "-"], check=True,
                                           capture_output=True).stdout, np.float32).reshape(-1, 2)
    sound = pavi.read(path)
    assert (sound.rate, sound.frames) == (RATE, len(decoded))
    np.testing.assert_allclose(sound.samples, decoded, atol=1e-7)
    voice = engine.play(path, speed=-1, start=sound.frames - 1, quality="drop")
    np.testing.assert_array_equal(engine.render(sound.frames), sound.samples[::-1])
    engine.render(1)
    assert voice.ended


def test_a_voice_that_has_ended_and_is_dropped_gives_its_slot_back():
    sound = pavi.Sound(np.ones(10, np.float32), RATE)
    with pavi.Engine(offline=True, voices=2) as engine:
        for _ in range(5):
            engine.play(sound)
            engine.render(20)
