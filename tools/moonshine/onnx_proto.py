"""A small reader of ONNX model files (protocol buffers), enough to walk a
graph and read its initializers.

Only the fields a converter needs are decoded: the graph's nodes (name,
op type, inputs, outputs, attributes with nested graphs), its initializers
(name, element type, dimensions and data) and its inputs and outputs by name.
Unknown fields are skipped by wire type, so newer files still parse.
"""

import struct

import numpy as np

# TensorProto.DataType values and their numpy element types.
FLOAT, UINT8, INT8, UINT16, INT16, INT32, INT64 = 1, 2, 3, 4, 5, 6, 7
DOUBLE, UINT32, UINT64 = 11, 12, 13
_NUMPY = {
    FLOAT: np.float32, UINT8: np.uint8, INT8: np.int8, UINT16: np.uint16, INT16: np.int16,
    INT32: np.int32, INT64: np.int64, DOUBLE: np.float64, UINT32: np.uint32, UINT64: np.uint64,
}


class FormatError(ValueError):
    """The bytes are not a model file this reader understands."""


def _varint(buf, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(buf):
            raise FormatError("truncated varint")
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise FormatError("varint too long")


def _fields(buf):
    """Yields (field number, wire type, value) for each field of a message.
    Length-delimited values are memoryview slices, varints are ints, fixed
    values are their raw bytes."""
    pos = 0
    end = len(buf)
    while pos < end:
        key, pos = _varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(buf, pos)
        elif wire == 1:
            if pos + 8 > end:
                raise FormatError("truncated fixed64")
            value, pos = buf[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = _varint(buf, pos)
            if pos + length > end:
                raise FormatError("truncated field %d" % number)
            value, pos = buf[pos:pos + length], pos + length
        elif wire == 5:
            if pos + 4 > end:
                raise FormatError("truncated fixed32")
            value, pos = buf[pos:pos + 4], pos + 4
        else:
            raise FormatError("unsupported wire type %d" % wire)
        yield number, wire, value


def _signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def _packed_varints(value, wire):
    if wire == 0:
        return [value]
    out = []
    pos = 0
    while pos < len(value):
        v, pos = _varint(value, pos)
        out.append(v)
    return out


def _packed_fixed(value, wire, code):
    """The values of a repeated float ("f") or double ("d") field: one value
    when it came unpacked (a float as fixed32, a double as fixed64), else all
    that it packs."""
    if wire == (5 if code == "f" else 1):
        return [struct.unpack("<" + code, value)[0]]
    size = struct.calcsize(code)
    if wire != 2 or len(value) % size:
        raise FormatError("a repeated %s field that holds no whole number of values" %
                          ("float" if code == "f" else "double"))
    return list(struct.unpack("<%d%s" % (len(value) // size, code), value))


def _text(value):
    return bytes(value).decode("utf-8")


class Tensor:
    def __init__(self):
        self.name = ""
        self.data_type = 0
        self.dims = []
        self._raw = None
        self._floats = []
        self._ints = []
        self._int64s = []
        self._doubles = []

    def array(self):
        """The tensor's values as a numpy array of its shape."""
        if self.data_type not in _NUMPY:
            raise FormatError("tensor %r has unsupported element type %d" % (self.name, self.data_type))
        dtype = np.dtype(_NUMPY[self.data_type]).newbyteorder("<")
        count = int(np.prod(self.dims)) if self.dims else 1
        if self._raw is not None:
            if len(self._raw) != count * dtype.itemsize:
                raise FormatError("tensor %r holds %d bytes, expected %d" %
                                  (self.name, len(self._raw), count * dtype.itemsize))
            values = np.frombuffer(bytes(self._raw), dtype=dtype)
        elif self.data_type == FLOAT:
            values = np.array(self._floats, dtype=np.float32)
        elif self.data_type == DOUBLE:
            values = np.array(self._doubles, dtype=np.float64)
        elif self.data_type in (INT64,):
            values = np.array([_signed64(v) for v in self._int64s], dtype=np.int64)
        elif self.data_type in (UINT32, UINT64):
            values = np.array(self._int64s, dtype=dtype)
        else:
            # Small integer types travel in int32_data.
            values = np.array([_signed64(v) for v in self._ints], dtype=np.int64).astype(dtype)
        if values.size != count:
            raise FormatError("tensor %r holds %d values, expected %d" % (self.name, values.size, count))
        return values.reshape(self.dims) if self.dims else values.reshape(())


def _tensor(buf):
    t = Tensor()
    for number, wire, value in _fields(buf):
        if number == 1:
            t.dims.extend(_signed64(v) for v in _packed_varints(value, wire))
        elif number == 2:
            t.data_type = value
        elif number == 4:
            t._floats.extend(_packed_fixed(value, wire, "f"))
        elif number == 5:
            t._ints.extend(_packed_varints(value, wire))
        elif number == 7:
            t._int64s.extend(_packed_varints(value, wire))
        elif number == 8:
            t.name = _text(value)
        elif number == 9:
            t._raw = value
        elif number == 10:
            t._doubles.extend(_packed_fixed(value, wire, "d"))
        elif number == 11:
            t._int64s.extend(_packed_varints(value, wire))
        elif number == 14 and value == 1:
            raise FormatError("tensor %r keeps its data in an external file" % t.name)
    return t


class Attribute:
    def __init__(self):
        self.name = ""
        self.f = None
        self.i = None
        self.s = None
        self.t = None
        self.g = None
        self.floats = []
        self.ints = []

    def value(self):
        for v in (self.g, self.t, self.s, self.i, self.f):
            if v is not None:
                return v
        return self.ints or self.floats


def _attribute(buf):
    a = Attribute()
    for number, wire, value in _fields(buf):
        if number == 1:
            a.name = _text(value)
        elif number == 2:
            a.f = struct.unpack("<f", value)[0]
        elif number == 3:
            a.i = _signed64(value)
        elif number == 4:
            a.s = bytes(value)
        elif number == 5:
            a.t = _tensor(value)
        elif number == 6:
            a.g = _graph(value)
        elif number == 7:
            a.floats.extend(_packed_fixed(value, wire, "f"))
        elif number == 8:
            a.ints.extend(_signed64(v) for v in _packed_varints(value, wire))
    return a


class Node:
    def __init__(self):
        self.name = ""
        self.op_type = ""
        self.inputs = []
        self.outputs = []
        self.attributes = {}


def _node(buf):
    n = Node()
    for number, _wire, value in _fields(buf):
        if number == 1:
            n.inputs.append(_text(value))
        elif number == 2:
            n.outputs.append(_text(value))
        elif number == 3:
            n.name = _text(value)
        elif number == 4:
            n.op_type = _text(value)
        elif number == 5:
            a = _attribute(value)
            n.attributes[a.name] = a
    return n


def _value_info_name(buf):
    for number, _wire, value in _fields(buf):
        if number == 1:
            return _text(value)
    return ""


class Graph:
    def __init__(self):
        self.name = ""
        self.nodes = []
        self.initializers = {}
        self.inputs = []
        self.outputs = []

    def walk(self):
        """Every node of the graph and of its nested graphs, depth first."""
        for n in self.nodes:
            yield n
            for a in n.attributes.values():
                if a.g is not None:
                    yield from a.g.walk()


def _graph(buf):
    g = Graph()
    for number, _wire, value in _fields(buf):
        if number == 1:
            g.nodes.append(_node(value))
        elif number == 2:
            g.name = _text(value)
        elif number == 5:
            t = _tensor(value)
            g.initializers[t.name] = t
        elif number == 11:
            g.inputs.append(_value_info_name(value))
        elif number == 12:
            g.outputs.append(_value_info_name(value))
    return g


def load_model(data):
    """Parses a serialized model and returns its main graph."""
    view = memoryview(data)
    graph = None
    for number, wire, value in _fields(view):
        if number == 7 and wire == 2:
            graph = _graph(value)
    if graph is None:
        raise FormatError("no graph in model file")
    return graph
