"""Independent oracles from the C library."""

import ctypes
import ctypes.util

import numpy as np


def c_library(name):
    """The C maths library's single-precision `name`, applied value by value to a float32 array."""
    function = getattr(ctypes.CDLL(ctypes.util.find_library("m")), name)
    function.restype, function.argtypes = ctypes.c_float, [ctypes.c_float]
    return lambda values: np.array([function(float(v)) for v in values], np.float32)
