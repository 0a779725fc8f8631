"""The device path through PortAudio, into the tests' ALSA device that captures to a file."""

import subprocess
import sys

import numpy as np
import pytest

import pavi

RATE = 44100


@pytest.fixture
def capture(tmp_path, monkeypatch):
    path = tmp_path / "capture.raw"
    monkeypatch.setenv("PAVI_CAPTURE", str(path))
    return path


def test_a_voice_on_the_default_device_reaches_it_whole_and_ends(capture):
    assert any(device.is_default for device in pavi.Engine.devices())
    sound = np.random.default_rng(3).uniform(-1, 1, (3001, 2)).astype(np.float32)
    ended = []
    with pavi.Engine(rate=RATE) as engine:
        assert engine.info.output_latency > 0
        voice = engine.play(pavi.Sound(sound, RATE), quality="drop", on_end=ended.append)
        assert voice.wait(timeout=10)
        assert ended == [voice] and voice.end_result == pavi.Result.OK
        with pytest.raises(pavi.Error) as raised:
            engine.render(10)
        assert raised.value.result == pavi.Result.BAD_STATE
    frames = np.fromfile(capture, np.float32).reshape(-1, 2)
    first = np.flatnonzero(frames.any(axis=1))[0]
    np.testing.assert_array_equal(frames[first:first + len(sound)], sound)


@pytest.mark.parametrize("device", ["no such device", 999])
def test_a_device_that_is_not_there_is_no_device(device):
    with pytest.raises(pavi.Error) as raised:
        pavi.Engine(device=device)
    assert raised.value.result == pavi.Result.NO_DEVICE


def test_python_m_pavi_plays_a_file_backwards_to_its_end(capture, tmp_path):
    raw, path = tmp_path / "rise.f32", tmp_path / "rise.wav"
    np.linspace(0.1, 0.5, 2000, dtype=np.float32).tofile(raw)
    subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", "1", raw, path], check=True)
    subprocess.run([sys.executable, "-m", "pavi", "--speed", "-1", path], check=True, timeout=20)
    heard = np.fromfile(capture, np.float32).reshape(-1, 2)[:, 0]
    heard = heard[heard != 0]
    assert heard[len(heard) // 4] > heard[3 * len(heard) // 4] > 0
