"""The tests' devices: ALSA's whole configuration is the tests' own, set before the library
first reaches ALSA. The default device writes the frames it gets, raw, to the file that
PAVI_CAPTURE names, over the null device, far faster than real time."""

import atexit
import os
import shutil
import tempfile

_home = tempfile.mkdtemp(prefix="pavi-python-")
with open(os.path.join(_home, ".asoundrc"), "w") as config:
    config.write(
        "pcm.!default {\n"
        "  type file\n"
        "  slave.pcm { type null }\n"
        "  file { @func getenv vars [ PAVI_CAPTURE ] default \"/dev/null\" }\n"
        "  format \"raw\"\n"
        "}\n"
    )
os.environ["HOME"] = _home
os.environ["ALSA_CONFIG_PATH"] = os.path.join(_home, ".asoundrc")


@atexit.register
def _remove_home():
    shutil.rmtree(_home)
