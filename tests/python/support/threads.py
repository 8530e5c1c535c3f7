"""Other threads during a call: one that ticks (to see the interpreter lock released) and one that
holds a borrow of an array (to see a call refuse it)."""

import contextlib
import ctypes
import threading
import time

import numpy as np

import tessaloom._tessaloom as tl


def ticks_of_another_thread(call):
    """Runs call() while another Python thread ticks every millisecond; returns (ticks seen before
    the call, ticks during it, the call's duration). Ticks during the call show the lock released."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.01)
    before = len(ticks)
    start = time.perf_counter()
    try:
        call()
    finally:
        duration = time.perf_counter() - start
        stop.set()
        thread.join()
    during = [t for t in ticks if start <= t <= start + duration]
    return before, len(during), duration


class _BorrowApi(ctypes.Structure):
    """The table of the borrow registry that the module keeps on numpy (called with the lock held)."""

    _fields_ = [
        ("version", ctypes.c_uint64),
        ("state", ctypes.c_void_p),
        ("acquire", ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)),
        ("release", ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)),
    ]


def _borrow_api():
    tl.log1p_inplace(np.zeros(1, np.float32))  # the module makes the registry on first use
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return _BorrowApi.from_address(get_pointer(np._TESSALOOM_BORROW_REGISTRY, b"tessaloom.borrow_registry"))


@contextlib.contextmanager
def borrow_held_by_another_thread(array, write):
    """Inside the block another thread holds a borrow of `array` (read-write or read-only), as a call
    of the module running there would; it gives the borrow back when the block ends."""
    api = _borrow_api()
    held, done = threading.Event(), threading.Event()
    tokens = []

    def hold():
        tokens.append(api.acquire(api.state, array, int(write)))
        held.set()
        done.wait()
        if tokens[0] > 0:
            api.release(api.state, tokens[0])

    thread = threading.Thread(target=hold)
    thread.start()
    held.wait()
    try:
        assert tokens[0] > 0, f"the borrow was refused ({tokens[0]})"
        yield
    finally:
        done.set()
        thread.join()
