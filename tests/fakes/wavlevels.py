# Shared by the fake workers: reads a 16 kHz mono 16-bit WAV file and cuts
# it into stretches of one loudness level (0.1 s windows; level = mean
# absolute sample / 1000, rounded; level 0 is silence).
import struct

RATE = 16000
WINDOW = 1600


def read_samples(path):
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 44 or data[0:4] != b'RIFF' or data[8:12] != b'WAVE':
        raise ValueError('not a WAV file')
    at = 12
    fmt = None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b'fmt ':
            fmt = struct.unpack('<HHIIHH', body[:16])
        elif cid == b'data':
            if fmt is None or fmt[0] != 1 or fmt[1] != 1 or fmt[2] != RATE or fmt[5] != 16:
                raise ValueError('unsupported WAV format')
            n = len(body) // 2
            return list(struct.unpack('<%dh' % n, body[:2 * n]))
        at += 8 + size + (size & 1)
    raise ValueError('no data chunk')


def stretches(samples):
    """[(start_s, end_s, level)] for runs of equal non-zero level."""
    out = []
    for i in range(0, len(samples), WINDOW):
        w = samples[i:i + WINDOW]
        level = round(sum(abs(x) for x in w) / len(w) / 1000)
        start, end = i / RATE, (i + len(w)) / RATE
        if level == 0:
            continue
        if out and out[-1][2] == level and abs(out[-1][1] - start) < 1e-9:
            out[-1] = (out[-1][0], end, level)
        else:
            out.append((start, end, level))
    return out


def mean_level(samples, start, end):
    w = samples[int(round(start * RATE)):int(round(end * RATE))]
    return sum(abs(x) for x in w) / len(w) / 1000 if w else 0.0
