"""python -m pavi [--speed S] FILE...: plays each file in turn on the default device."""

import argparse
import sys

import pavi
from pavi._engine import file_frames


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m pavi", description="Plays sound files in turn.")
    parser.add_argument("files", metavar="FILE", nargs="+")
    parser.add_argument("--speed", type=float, default=1.0, help="negative plays backwards")
    arguments = parser.parse_args()
    try:
        with pavi.Engine() as engine:
            for path in arguments.files:
                # Streamed from the file; backwards from its last frame.
                start = max(file_frames(path) - 1, 0) if arguments.speed < 0 else 0
                engine.play(path, speed=arguments.speed, start=start).wait()
    except pavi.Error as error:
        print(f"python -m pavi: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


sys.exit(main())
