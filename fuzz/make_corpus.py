#!/usr/bin/env python3
"""Writes the decoder fuzzer's seed corpus: one file per case into DIRECTORY.

The seeds cover every refusal of the decoder, files it accepts with other
chunks beside the data, odd channel counts, truncations of a small file at
every header offset, and sizes near 2^32.
"""
import os
import struct
import sys


def chunk(tag, payload):
    return tag + struct.pack("<I", len(payload)) + payload


def wav(format_code=1, channels=1, rate=44100, bits=16, fmt_size=16, before_data=b"",
        data=b"", data_size=None, riff=b"RIFF", riff_size=None):
    block = channels * (bits // 8)
    fmt = struct.pack("<HHIIHH", format_code, channels & 0xFFFF, rate, (rate * block) & 0xFFFFFFFF,
                      block & 0xFFFF, bits)
    # The fields beyond the first 16 are zero; absurd sizes get none.
    fmt = fmt.ljust(fmt_size if 16 < fmt_size <= 64 else 16, b"\0")
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt + before_data
    body += b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return riff + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def ramp_16(count):
    return b"".join(struct.pack("<h", (i * 4099) % 65536 - 32768) for i in range(count))


def seeds():
    small = wav(channels=2, data=ramp_16(4))
    yield "canonical_16_bit_stereo", wav(channels=2, data=ramp_16(64))
    yield "mono_8_bit", wav(bits=8, rate=8000, data=bytes([0x00, 0x80, 0xFF]))
    yield "extremes_16_bit", wav(channels=2, data=bytes([0x00, 0x80, 0xFF, 0x7F]))
    yield "trailing_partial_frame", wav(channels=2, data=ramp_16(5))
    yield "odd_data_byte_16_bit", wav(data=ramp_16(3) + b"\x01")

    # Refusals.
    yield "empty", b""
    yield "riff_only", b"RIFF"
    yield "twenty_bytes", small[:20]
    yield "big_endian_rifx", wav(riff=b"RIFX", data=ramp_16(4))
    yield "not_riff", b"OggS" + small[4:]
    yield "fmt_18_bytes", wav(fmt_size=18, data=ramp_16(4))
    yield "fmt_40_bytes_extensible", wav(format_code=0xFFFE, fmt_size=40, data=ramp_16(4))
    yield "fmt_15_bytes", wav(fmt_size=15, data=ramp_16(4))
    yield "float_format", wav(format_code=3, bits=32, data=b"\0" * 16)
    yield "compressed_adpcm", wav(format_code=2, bits=4, data=b"\x12" * 8)
    yield "bits_0", wav(bits=0, data=b"\x01" * 8)
    yield "bits_4", wav(bits=4, data=b"\x01" * 8)
    yield "bits_12", wav(bits=12, data=b"\x01" * 8)
    yield "bits_24", wav(bits=24, data=b"\x01" * 12)
    yield "bits_24_empty", wav(bits=24)
    yield "bits_32", wav(bits=32, data=b"\x01" * 16)
    yield "bits_32_empty", wav(bits=32)
    yield "bits_65535_empty", wav(bits=65535)
    yield "channels_0", wav(channels=0, data=ramp_16(4))
    yield "channels_256", wav(channels=256, data=ramp_16(4))
    yield "no_data_chunk", small[:36] + chunk(b"LIST", b"INFOnothing here")
    yield "data_larger_than_file", wav(data=ramp_16(4), data_size=9)
    yield "data_marker_at_end", small[:36] + b"data"

    # Other chunks before the data chunk.
    yield "list_chunk", wav(channels=2, before_data=chunk(b"LIST", b"INFOISFT" + b"\x0e\0\0\0" + b"Lavf58.76.100\0"),
                            data=ramp_16(8))
    yield "data_inside_list", wav(before_data=chunk(b"LIST", b"INFOdata\x02\0\0\0\x01\x02"), data=ramp_16(4))
    yield "fact_chunk", wav(before_data=chunk(b"fact", struct.pack("<I", 4)), data=ramp_16(4))
    yield "odd_sized_chunk", wav(before_data=chunk(b"junk", b"abc") + b"\0", data=ramp_16(4))

    # Odd channel counts: only the low 8 bits are kept.
    for channels in (3, 5, 7, 255, 257, 258, 300, 65535):
        yield f"channels_{channels}", wav(channels=channels, bits=8, data=bytes(range(256)) * 3)

    # Truncations of a small file at every offset.
    for length in range(len(small)):
        yield f"truncated_at_{length:02d}", small[:length]

    # Sizes near 2^32.
    for size in (0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFC, 0x80000000, 0x7FFFFFFF):
        yield f"data_size_{size:08x}", wav(data=ramp_16(4), data_size=size)
        yield f"fmt_size_{size:08x}", wav(fmt_size=size, data=ramp_16(4))
    yield "riff_size_ffffffff", wav(data=ramp_16(4), riff_size=0xFFFFFFFF)
    yield "rate_ffffffff", wav(rate=0xFFFFFFFF, data=ramp_16(4))


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} DIRECTORY")
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, content in seeds():
        with open(os.path.join(directory, name + ".wav"), "wb") as seed:
            seed.write(content)


if __name__ == "__main__":
    main()
