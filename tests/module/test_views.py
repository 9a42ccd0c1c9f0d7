"""Typed array views: the dimension, format and item-size checks, what they accept, and their release."""
import ctypes
import sys

import numpy as np
import pytest

import corvane
import matrix
from conftest import corvane_entries, same_bits


def mismatch(got):
    return f"Buffer dtype mismatch, expected 'float32_t' but got {got}"


def zeros(dtype, n=3):
    return np.zeros(n, dtype)


REJECTED = [
    # (id, array, message); numpy's buffer format in the id
    ("d", zeros(np.float64), mismatch("'double'")),
    ("i", zeros(np.int32), mismatch("'int'")),
    ("l", zeros(np.int64), mismatch("'long'")),  # C long has 8 bytes here
    ("I", zeros(np.uint32), mismatch("'unsigned int'")),
    ("?", zeros(np.bool_), mismatch("'bool'")),
    ("Zf", zeros(np.complex64), mismatch("'complex float'")),
    ("g", zeros(np.longdouble), mismatch("'long double'")),
    ("O", zeros(object), mismatch("Python object")),
    ("4s", zeros("S4"), mismatch("a string")),
    ("4x", zeros("V4"), mismatch("end")),
    ("e", zeros(np.float16), "Does not understand character buffer dtype format string ('e')"),
    ("1w", zeros("U1"), "Does not understand character buffer dtype format string ('w')"),
    (">f", zeros(">f4"), "Big-endian buffer not supported on little-endian compiler"),
    ("T{>f:a:}", zeros([("a", ">f4")]), "Big-endian buffer not supported on little-endian compiler"),
    ("T{f:a:f:b:}", zeros([("a", "f4"), ("b", "f4")]), "Buffer dtype mismatch, expected end but got 'float'"),
    ("T{b:a:=f:b:}", zeros([("a", "i1"), ("b", "f4")]), mismatch("'signed char'")),
    ("T{xxxxf:a:}", zeros(np.dtype({"names": ["a"], "formats": ["f4"], "offsets": [4], "itemsize": 8})),
     "Buffer dtype mismatch; next field is at offset 4 but 0 expected"),
    ("T{x=f:a:}", zeros(np.dtype({"names": ["a"], "formats": ["f4"], "offsets": [1], "itemsize": 5})),
     "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    ("T{f:a:} itemsize 8", zeros(np.dtype({"names": ["a"], "formats": ["f4"], "offsets": [0], "itemsize": 8})),
     "Item size of buffer (8 bytes) does not match size of 'float32_t' (4 bytes)"),
    ("T{(2)f:a:}", zeros([("a", "f4", (2,))]), "Expected 0 dimension(s), got 1"),
    ("T{(1)f:a:}", zeros([("a", "f4", (1,))]), "Expected 0 dimension(s), got 1"),
    ("T{(2,2)f:a:}", zeros([("a", "f4", (2, 2))]), "Expected 0 dimension(s), got 2"),
    ("2-d", np.zeros((3, 2), np.float32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("0-d", np.zeros((), np.float32), "Buffer has wrong number of dimensions (expected 1, got 0)"),
    ("3-d", np.zeros((1, 1, 1), np.float32), "Buffer has wrong number of dimensions (expected 1, got 3)"),
    # the exporter's own refusal
    ("datetime", zeros("M8[s]"), "cannot include dtype 'M' in a buffer"),
]


@pytest.mark.parametrize("array, message", [r[1:] for r in REJECTED], ids=[r[0] for r in REJECTED])
def test_rejected(array, message):
    with pytest.raises(ValueError) as excinfo:
        corvane.ewma(array, 0.5)
    assert str(excinfo.value) == message
    [(name, file, _)] = corvane_entries(excinfo)
    assert (name, file) == ("corvane.ewma", "src/indicators/moving_averages.cpp")


def test_numpy_formats_of_the_table():
    # the ids above are the formats the cases exercise; a NumPy that exports others changes their meaning
    for case_id, array, _ in REJECTED:
        if case_id != "datetime" and not case_id.endswith("-d"):
            assert memoryview(array).format == case_id.split()[0], case_id


def parent():
    return np.array([1.5, -2.0, 7.25, np.inf, 0.1, 3.0, -0.0, 9.0, 2.5, 1e-40], np.float32)


def layouts():
    return {**{name: matrix.layout(parent(), name) for name in matrix.LAYOUTS},
            **{name: make(parent()) for name, make in matrix.ODD_STRIDES.items()},
            "stride 0": matrix.constant(parent())}


ACCEPTED = [(name, lambda name=name: layouts()[name]) for name in layouts()] + [
    ("struct of one float32", lambda: parent().view([("a", "f4")])),
    ("nested struct", lambda: parent().view([("a", [("b", "f4")])])),
]


@pytest.mark.parametrize("make", [a[1] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted_layouts_read_through_their_strides(make):
    a = make()
    plain = np.array(a.view(np.float32) if a.dtype.names else a, dtype=np.float32)  # a contiguous copy
    assert type(plain) is np.ndarray and plain.flags.c_contiguous
    for alpha in (0.5, 1.0, 0.1):
        result = corvane.ewma(a, alpha)
        assert type(result) is np.ndarray and result.flags.c_contiguous and result.flags.writeable
        assert same_bits(result, corvane.ewma(plain, alpha))


def test_views_are_released_on_every_way_out():
    # a view that is not released keeps a reference to its array
    good = parent()
    bad_dims = np.zeros((3, 2), np.float32)
    bad_type = np.zeros(3, [("a", "f4"), ("b", "f4")])
    padded = np.zeros(3, np.dtype({"names": ["a"], "formats": ["f4"], "offsets": [0], "itemsize": 8}))
    before = [sys.getrefcount(a) for a in (good, bad_dims, bad_type, padded)]
    for _ in range(3):
        corvane.ewma(good, 0.5)
        for bad in (bad_dims, bad_type, padded):
            with pytest.raises(ValueError):
                corvane.ewma(bad, 0.5)
    del bad
    after = [sys.getrefcount(a) for a in (good, bad_dims, bad_type, padded)]
    assert after == before


# ---- formats NumPy never writes ------------------------------------------------------------------
# From 3.12 an ndarray subclass can hand out another exporter's buffer (__buffer__), which lets the
# format check see what ctypes and CPython's buffer test exporter write.


class Exported(np.ndarray):
    def __buffer__(self, flags):
        return memoryview(self.exporter)


def struct_of(*fields, pack=None):
    namespace = {"_fields_": list(fields)}
    if pack:
        namespace["_pack_"] = pack
        if sys.version_info >= (3, 14):
            namespace["_layout_"] = "ms"  # the layout _pack_ always gave; implicit is deprecated
    return type("Record", (ctypes.Structure,), namespace)


def ctypes_cases():
    c = ctypes
    f = c.c_float
    return [
        # (exporter, message or None for accepted)
        ((f * 3)(1, 2, 3), None),
        ((struct_of(("a", f)) * 3)((1,), (2,), (3,)), None),
        ((struct_of(("a:(  )", f)) * 3)((1,), (2,), (3,)), None),  # an empty shape changes nothing
        ((c.c_double * 3)(), mismatch("'double'")),
        ((c.c_char * 3)(), mismatch("'char'")),
        ((c.c_bool * 3)(), mismatch("'bool'")),
        ((c.c_short * 3)(), mismatch("'short'")),
        ((c.c_uint32 * 3)(), mismatch("'unsigned int'")),
        ((c.c_void_p * 3)(), mismatch("a pointer")),
        ((c.c_wchar * 3)(), "Does not understand character buffer dtype format string ('u')"),
        ((c.c_longdouble * 3)(), "Python does not define a standard format string size for long double ('g').."),
        ((struct_of(("b", c.c_byte), ("a", f), pack=1) * 3)(), mismatch("'signed char'")),
        ((struct_of(("a", f), ("b", f)) * 3)(), "Buffer dtype mismatch, expected end but got 'float'"),
        ((struct_of(("a", f * 1)) * 3)(), "Expected 0 dimension(s), got 1"),
        ((f * 2 * 3)(), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        # field names are skipped up to the next colon, so a name can carry format text after its own
        ((struct_of(("a:T", f)) * 3)(), "Buffer acquisition: Expected '{' after 'T'"),
        ((struct_of(("a:Zx", f)) * 3)(), "Unexpected format string character: 'Z'"),
        ((struct_of(("a:Zd", f)) * 3)(), "Buffer dtype mismatch, expected end but got 'complex double'"),
        ((struct_of(("a:2(1)", f)) * 3)(), "Cannot handle repeated arrays in format string"),
        ((struct_of(("a:(1x", f)) * 3)(), "Expected a comma in format string, got 'x'"),
        ((struct_of(("a:(1,", f)) * 3)(), "Does not understand character buffer dtype format string (':')"),
        # a struct repeated 2^40 times or more: bodies without element codes only add padding, and are
        # not read over and over (this used to hang); one with a code fails at its second element
        ((struct_of(("a:99999999999999999999T{x}", f)) * 3)((1,), (2,), (3,)), None),
        ((struct_of(("a:99999999999999999999T{69:q56!:}", f)) * 3)((1,), (2,), (3,)), None),
        ((struct_of(("a:99999999999999999999T{T{}x}", f)) * 3)((1,), (2,), (3,)), None),
        ((struct_of(("a:99999999999999999999T{f}", f)) * 3)(), "Buffer dtype mismatch, expected end but got 'float'"),
        ((struct_of(("a:" + "T{" * 300, f)) * 3)(), "Buffer format string nests structs too deeply"),
    ]


def buffer_test_cases():
    try:
        import _testbuffer
    except ImportError:
        return []

    def make(fmt, item):
        return _testbuffer.ndarray([item] * 3, format=fmt, shape=[3])

    return [
        (make("=f", 1.0), None),
        (make("@f", 1.0), None),
        (make(" 1f ", 1.0), None),
        (make("!f", 1.0), "Big-endian buffer not supported on little-endian compiler"),
        (make("2f", (1.0, 2.0)), "Buffer dtype mismatch, expected end but got 'float'"),
        (make("ff", (1.0, 2.0)), "Buffer dtype mismatch, expected end but got 'float'"),
        (make("=i", 1), mismatch("'int'")),
        (make("=l", 1), mismatch("'long'")),
        (make("q", 1), mismatch("'long long'")),
        # native mode aligns the float after a pad byte, standard mode does not
        (make("xf", 1.0), "Buffer dtype mismatch; next field is at offset 4 but 0 expected"),
        (make("=xf", 1.0), "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
        (make("fx", 1.0), "Item size of buffer (5 bytes) does not match size of 'float32_t' (4 bytes)"),
    ]


OTHER_EXPORTERS = ctypes_cases() + buffer_test_cases()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ in Python classes needs 3.12")
@pytest.mark.parametrize("exporter, message", OTHER_EXPORTERS,
                         ids=[memoryview(e).format for e, _ in OTHER_EXPORTERS])
def test_formats_of_other_exporters(exporter, message):
    array = np.zeros(1, np.float32).view(Exported)
    array.exporter = exporter
    if message is None:
        values = np.frombuffer(bytes(memoryview(exporter)), np.float32)
        assert same_bits(corvane.ewma(array, 0.5), corvane.ewma(values, 0.5))
    else:
        with pytest.raises(ValueError) as excinfo:
            corvane.ewma(array, 0.5)
        assert str(excinfo.value) == message
        assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]
