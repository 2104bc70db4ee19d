"""Writes GGUF model files (version 3) as ggml's gguf.h lays them out:
magic, version, tensor count, key count, the keys, the tensor infos, padding
to the alignment, then the tensor data, each tensor starting aligned.

Tensors are given in ggml order (ne[0] fastest) as numpy arrays whose C
order already matches that layout: an array of shape (ne1, ne0) is written
as a tensor [ne0, ne1].
"""

import os
import struct

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# gguf_type
T_UINT8, T_INT8, T_UINT16, T_INT16, T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = range(10)

# ggml_type
GGML_F32, GGML_F16, GGML_Q8_0 = 0, 1, 8
QK8_0 = 32


def quantize_q8_0(values):
    """Rows of float values (last axis a multiple of 32) to ggml's Q8_0
    blocks: per block of 32 an F16 scale d = max|x| / 127 followed by 32
    int8 values round(x / d), rounding halves away from zero."""
    x = np.ascontiguousarray(values, dtype=np.float32)
    if x.shape[-1] % QK8_0:
        raise ValueError("Q8_0 rows need a multiple of %d values (got %d)" % (QK8_0, x.shape[-1]))
    blocks = x.reshape(-1, QK8_0)
    amax = np.abs(blocks).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0).astype(np.float32)
    scaled = blocks * inv[:, None]
    q = (np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)).astype(np.int8)
    out = np.empty(blocks.shape[0], dtype=[("d", "<f2"), ("q", "i1", (QK8_0,))])
    out["d"] = d.astype(np.float16)
    out["q"] = q
    return out.tobytes()


class GgufWriter:
    def __init__(self):
        self._kv = []
        self._tensors = []
        self._names = set()

    # ---- keys
    def _add(self, key, kind, payload):
        self._kv.append((key, kind, payload))

    def u32(self, key, value):
        if not 0 <= value < 1 << 32:
            raise ValueError("%s: %r is not a UINT32" % (key, value))
        self._add(key, T_UINT32, struct.pack("<I", value))

    def i32(self, key, value):
        self._add(key, T_INT32, struct.pack("<i", value))

    def f32(self, key, value):
        self._add(key, T_FLOAT32, struct.pack("<f", value))

    def boolean(self, key, value):
        self._add(key, T_BOOL, struct.pack("<b", 1 if value else 0))

    def string(self, key, value):
        self._add(key, T_STRING, _string(value))

    def strings(self, key, values):
        body = b"".join(_string(v) for v in values)
        self._add(key, T_ARRAY, struct.pack("<IQ", T_STRING, len(values)) + body)

    def u32s(self, key, values):
        self._add(key, T_ARRAY, struct.pack("<IQ", T_UINT32, len(values)) + struct.pack("<%dI" % len(values), *values))

    def i32s(self, key, values):
        self._add(key, T_ARRAY, struct.pack("<IQ", T_INT32, len(values)) + struct.pack("<%di" % len(values), *values))

    # ---- tensors
    def tensor(self, name, array, ggml_type=GGML_F32):
        """Adds a tensor; `array` in C order with the fastest axis last."""
        if name in self._names:
            raise ValueError("tensor %s added twice" % name)
        a = np.asarray(array, dtype=np.float32)
        ne = list(reversed(a.shape)) or [1]
        if ggml_type == GGML_F32:
            data = np.ascontiguousarray(a, dtype="<f4").tobytes()
        elif ggml_type == GGML_F16:
            data = np.ascontiguousarray(a, dtype="<f2").tobytes()
        elif ggml_type == GGML_Q8_0:
            data = quantize_q8_0(a)
        else:
            raise ValueError("unsupported tensor type %d" % ggml_type)
        self._names.add(name)
        self._tensors.append((name, ne, ggml_type, data))

    # ---- output
    def write(self, path):
        """Writes the file through a temporary name, synced, then renamed."""
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            header = bytearray()
            header += GGUF_MAGIC
            header += struct.pack("<IqQ", GGUF_VERSION, len(self._tensors), len(self._kv) + 1)
            header += _string("general.alignment") + struct.pack("<II", T_UINT32, ALIGNMENT)
            for key, kind, payload in self._kv:
                header += _string(key) + struct.pack("<I", kind) + payload
            offset = 0
            for name, ne, ggml_type, data in self._tensors:
                header += _string(name) + struct.pack("<I", len(ne))
                header += struct.pack("<%dq" % len(ne), *ne)
                header += struct.pack("<IQ", ggml_type, offset)
                offset += _padded(len(data))
            header += b"\0" * (_padded(len(header)) - len(header))
            f.write(header)
            for _name, _ne, _type, data in self._tensors:
                f.write(data)
                f.write(b"\0" * (_padded(len(data)) - len(data)))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)


def _string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def _padded(n):
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT
