"""render_points: the CPU rasteriser, its argument typing, device routing and checks."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl

F = np.float32
NO_GPU = "no Metal device is available on this machine"


def reference(xy, rgba, width, height, point_size, x_min, x_max, y_min, y_max, background=0):
    """The rasteriser in numpy float32, point by point over each point's pixel window."""
    flat = np.asarray(xy, F).ravel()  # row-major, whatever the memory layout
    n = flat.size // 2
    channels = lambda c: np.array([(c >> 24) & 255, (c >> 16) & 255, (c >> 8) & 255, c & 255], F) / F(255)
    canvas = np.empty((height, width, 4), F)
    canvas[:] = channels(int(background))
    x_min, x_max, y_min, y_max, point_size = (F(v) for v in (x_min, x_max, y_min, y_max, point_size))
    with np.errstate(all="ignore"):
        radius = np.fmax(point_size * F(0.5), F(0.5))
        reach = radius + F(0.5)
        c = int(min(np.ceil(radius), 2**62))
        sx = F(width) / np.fmax(x_max - x_min, F(1e-12))
        sy = F(height) / np.fmax(y_max - y_min, F(1e-12))
        for i in range(n):
            colour = int(rgba[i])
            alpha = F(colour & 255) / F(255)
            if alpha <= 0:
                continue
            u = sx * (flat[2 * i] - x_min)
            v = sy * (y_max - flat[2 * i + 1])
            if not (np.isfinite(u) and np.isfinite(v)):
                continue
            fu, fv = int(np.floor(u)), int(np.floor(v))
            r0, r1 = max(fv - (c + 1), 0), min(height, fv + c + 2)
            c0, c1 = max(fu - (c + 1), 0), min(width, fu + c + 2)
            if r0 >= r1 or c0 >= c1:
                continue
            ys = np.arange(r0, r1).astype(F)[:, None] + F(0.5) - v
            xs = np.arange(c0, c1).astype(F)[None, :] + F(0.5) - u
            distance = np.sqrt(ys * ys + xs * xs)
            a = alpha * np.clip(reach - distance, F(0), F(1))
            source = channels(colour)
            source[3] = 1
            window = canvas[r0:r1, c0:c1]
            blended = source * a[..., None] + window * (F(1) - a)[..., None]
            window[:] = np.where((a > 0)[..., None], blended, window)
    scaled = np.clip(canvas, F(0), F(1)) * F(255) + F(0.5)
    return np.minimum(scaled.astype(np.uint32), 255).astype(np.uint8)


def render(
    xy,
    rgba,
    width=32,
    height=24,
    point_size=1.0,
    x_min=0.0,
    x_max=1.0,
    y_min=0.0,
    y_max=1.0,
    background=0,
    device="cpu",
):
    return tl.render_points(xy, rgba, width, height, point_size, x_min, x_max, y_min, y_max, background, device)


def random_points(rng, n, special=True):
    xy = rng.uniform(-0.2, 1.2, size=(n, 2)).astype(F)
    rgba = rng.integers(0, 2**32, size=n, dtype=np.uint64).astype(np.uint32)
    rgba[::7] &= 0xFFFFFF00  # transparent
    rgba[1::5] |= 0xFF  # opaque
    if special:
        xy[3, 0], xy[4, 1], xy[5] = np.nan, np.inf, -np.inf
    return xy, rgba


@pytest.mark.parametrize("point_size", [0.0, 0.5, 1.0, 2.0, 3.7, 9.0, np.nan])
@pytest.mark.parametrize("fortran", [False, True])
def test_equals_the_float32_transcription(rng, point_size, fortran):
    xy, rgba = random_points(rng, 300)
    background = int(rng.integers(0, 2**32))
    if fortran:
        xy = np.asfortranarray(xy)
    params = dict(
        width=37, height=29, point_size=point_size, x_min=0.0, x_max=1.0, y_min=-0.1, y_max=1.05, background=background
    )
    image = render(xy, rgba, **params)
    assert image.dtype == np.uint8 and image.shape == (29, 37, 4) and image.flags.c_contiguous
    np.testing.assert_array_equal(image, reference(xy, rgba, **params))


def test_other_shapes_and_degenerate_ranges(rng):
    # A (3, 5) array holds 7 points (15 elements); x_max = x_min puts all but x_min far off the image.
    xy = rng.uniform(0, 1, size=(3, 5)).astype(F)
    xy.ravel()[0] = 0.25
    rgba = np.full(7, 0xFF00FFFF, np.uint32)
    params = dict(width=16, height=16, point_size=3.0, x_min=0.25, x_max=0.25, y_min=0.0, y_max=1.0)
    image = render(xy, rgba, **params)
    np.testing.assert_array_equal(image, reference(xy, rgba, **params))
    assert image[:, :3].any() and not image[:, 4:].any()


@pytest.mark.parametrize("background", [0, 0x10203040, 0xFFFFFFFF, 0x00000080])
def test_no_points_give_the_exact_background(background):
    image = render(np.zeros((0, 2), F), np.zeros(0, np.uint32), width=5, height=3, background=background)
    expected = np.array([(background >> s) & 255 for s in (24, 16, 8, 0)], np.uint8)
    assert (image == expected).all()


def test_later_points_are_on_top_and_corners_map_to_corners():
    xy = np.array([[0.5, 0.5], [0.5, 0.5], [0.0, 1.0], [1.0, 0.0]], F)
    rgba = np.array([0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF], np.uint32)
    image = render(xy, rgba, width=20, height=10, point_size=4.0)
    assert tuple(image[5, 10]) == (0, 255, 0, 255)  # the second red-covering point wins
    assert tuple(image[0, 0]) == (0, 0, 255, 255)  # (x_min, y_max) at the top-left corner
    assert tuple(image[9, 19]) == (255, 255, 255, 255)  # (x_max, y_min) at the bottom-right one


@pytest.mark.parametrize("point_size", [np.inf, 1e30, 3e38])
def test_huge_points_paint_the_whole_image(point_size):
    # The far point's pixel distances overflow to infinity: it covers nothing, and writes no NaN.
    xy = np.array([[0.5, 0.5], [5e30, -5e30]], F)
    image = render(xy, np.array([0x8899AAFF, 0x11223344], np.uint32), width=9, height=7, point_size=point_size)
    assert (image == np.array([0x88, 0x99, 0xAA, 0xFF], np.uint8)).all()


def test_invisible_points_leave_the_image_unchanged(rng):
    xy = np.array([[0.5, 0.5], [np.nan, 0.5], [0.5, np.inf], [0.3, 0.3]], F)
    rgba = np.array([0xFFFFFF00, 0xFFFFFFFF, 0xFFFFFFFF, 0x12345600], np.uint32)
    image = render(xy, rgba, background=0x20406080)
    assert (image == np.array([0x20, 0x40, 0x60, 0x80], np.uint8)).all()


@pytest.mark.parametrize("device", ["auto", "cpu"])
def test_auto_renders_on_the_cores(rng, device):
    xy, rgba = random_points(rng, 100)
    np.testing.assert_array_equal(render(xy, rgba, point_size=2.5, device=device), render(xy, rgba, point_size=2.5))


XY = np.zeros((2, 2), F)
RGBA = np.zeros(2, np.uint32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: render(XY.astype(np.float64), RGBA, device="bogus"),
            TypeError,
            "argument 'xy': expected a 2-D numpy array of dtype('float32'), got a 2-D array of dtype('float64')",
        ),
        (
            lambda: render(XY.ravel(), RGBA),
            TypeError,
            "argument 'xy': expected a 2-D numpy array of dtype('float32'), got a 1-D array of dtype('float32')",
        ),
        (
            lambda: render(XY, [0, 0]),
            TypeError,
            "argument 'rgba': expected a 1-D numpy array of dtype('uint32'), got 'list' object",
        ),
        (lambda: render(XY, RGBA, background=2**32, device="bogus"), OverflowError, None),
        (lambda: render(XY, RGBA, background=-1), OverflowError, None),
        (lambda: render(XY, RGBA, width="3"), TypeError, None),
        (
            lambda: render(XY, np.zeros(4, np.uint32)[::2], width=0, device="bogus"),
            ValueError,
            "device must be one of auto, gpu, cpu, got bogus",
        ),
        (lambda: render(XY, np.zeros(4, np.uint32)[::2], width=0, device="gpu"), RuntimeError, NO_GPU),
        (lambda: render(XY, np.zeros(4, np.uint32)[::2], width=0), TypeError, "The given array is not contiguous"),
        (
            lambda: render(XY, np.zeros(3, np.uint32), width=0),
            ValueError,
            "expected one colour per point (2), got 3 colours",
        ),
        (
            lambda: render(np.zeros((3, 3), F), np.zeros(5, np.uint32)),
            ValueError,
            "expected one colour per point (4), got 5 colours",
        ),
        (lambda: render(XY, RGBA, width=0), ValueError, "image size must be at least 1 x 1, got 0"),
        (lambda: render(XY, RGBA, height=0, device="auto"), ValueError, "image size must be at least 1 x 1, got 0"),
    ],
)
def test_errors_in_order(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("width, height", [(2**31, 2**31), (2**40, 2**40), (2**64 - 1, 2)])
def test_huge_image_fails_cleanly(width, height):
    with pytest.raises(MemoryError):
        render(XY, RGBA, width=width, height=height)


def test_inputs_are_left_intact(rng):
    xy, rgba = random_points(rng, 50)
    xy_before, rgba_before = xy.copy(), rgba.copy()
    render(xy, rgba, point_size=5.0)
    np.testing.assert_array_equal(xy, xy_before)
    np.testing.assert_array_equal(rgba, rgba_before)


def clustered_cloud_in_bands():
    """A clustered cloud, drawn in bands of rows on the pool."""
    rng = np.random.default_rng(3)
    xy = (rng.normal(size=(20000, 2)) * 0.15 + 0.5).astype(np.float32)
    rgba = rng.integers(0, 2**32, size=20000, dtype=np.uint64).astype(np.uint32)
    return dict(image=tl.render_points(xy, rgba, 301, 203, 4.5, 0.0, 1.0, 0.0, 1.0, 0x102030FF, "cpu"))


def test_one_thread_and_many_threads_draw_the_same_bytes(one_core_and_all_cores):
    one, many = one_core_and_all_cores(clustered_cloud_in_bands)
    np.testing.assert_array_equal(one["image"], many["image"])
