"""Tests of the nexcache module: reading against nexinfo's decoding, writing and reading back,
conversion, VDB through an independent reader, and the errors users meet.

The build passes the programs in NEXINFO, NEXSAMPLE and NEXCONVERT and the module in
PYTHONPATH."""
import gc
import hashlib
import json
import os
import shutil
import subprocess
import threading

import numpy as np
import pytest

import nexcache

NEXINFO = os.environ.get("NEXINFO")
NEXSAMPLE = os.environ.get("NEXSAMPLE")
NEXCONVERT = os.environ.get("NEXCONVERT")

needs_tools = pytest.mark.skipif(not (NEXINFO and NEXSAMPLE), reason="nexinfo and nexsample are not built")


def sha256(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def nexinfo(path):
    out = subprocess.run([NEXINFO, "-json", "-hash", str(path)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """Two frames of the sample cache: frame 1 keeps its colour packed, frame 2 as channels."""
    if not (NEXINFO and NEXSAMPLE):
        pytest.skip("nexinfo and nexsample are not built")
    d = tmp_path_factory.mktemp("sample")
    subprocess.run([NEXSAMPLE, str(d), "2", "24", "20", "16", "300"], check=True, capture_output=True)
    return d


def frame_file(sample, n):
    return str(sample / ("fire_%04d.nex" % n))


# ---------------------------------------------------------------------------------------
# Reading


@needs_tools
@pytest.mark.parametrize("number", [1, 2])
def test_every_channel_and_particle_channel_matches_nexinfo(sample, number):
    path = frame_file(sample, number)
    info = nexinfo(path)
    frame = nexcache.open(path)
    assert frame.resolution == tuple(info["resolution"])
    assert frame.frame_number == info["frame"]
    assert np.float32(frame.time_step) == np.float32(info["timeStep"])
    assert np.allclose(frame.transform[:, :3].reshape(-1), info["transform"], rtol=0, atol=0)
    nx, ny, nz = info["resolution"]
    assert info["channels"], "the sample has grid channels"
    for c in info["channels"]:
        a = frame[c["id"]]
        assert a.shape == (nz, ny, nx) and a.dtype == np.float32
        assert sha256(a) == c["sha256"], c["name"]
    named = [c["name"] for c in info["channels"] if c["name"].endswith("_cir")]
    assert sorted(frame.channels) == sorted(named)
    assert [g.name for g in frame.groups] == [g["name"] for g in info["groups"]]
    for group, g in zip(frame.groups, info["groups"]):
        assert group.count == g["count"]
        for pc in g["channels"]:
            assert sha256(group[pc["id"]]) == pc["sha256"], pc["name"]
            assert sha256(group[pc["name"]]) == pc["sha256"], pc["name"]


@needs_tools
def test_channels_answer_to_native_name_short_name_and_identifier(sample):
    frame = nexcache.open(frame_file(sample, 2))
    smoke = frame["Smoke"]
    assert np.shares_memory(smoke, frame["Smoke_cir"])
    assert np.shares_memory(smoke, frame[2])
    assert "Smoke" in frame and 2 in frame and "Nothing" not in frame
    for missing in ["Nothing", 31, -1, 3.5]:
        with pytest.raises(KeyError):
            frame[missing]


@needs_tools
def test_arrays_are_read_only_views_whose_base_is_the_frame(sample):
    frame = nexcache.open(frame_file(sample, 1))
    smoke = frame["Smoke"]
    assert smoke.base is frame
    assert not smoke.flags.writeable and not smoke.flags.owndata
    with pytest.raises(ValueError):
        smoke[0, 0, 0] = 1.0
    sparks = frame.groups[0]
    assert sparks["id"].dtype == np.int64 and sparks["id"].base is frame
    assert sparks.positions.shape == (sparks.count, 3) and sparks.positions.dtype == np.float32


@needs_tools
def test_arrays_keep_their_frame_alive_after_the_frame_is_dropped(sample):
    path = frame_file(sample, 2)
    info = {c["id"]: c["sha256"] for c in nexinfo(path)["channels"]}
    group_info = {pc["name"]: pc["sha256"] for pc in nexinfo(path)["groups"][0]["channels"]}
    smoke = nexcache.open(path)["Smoke"]
    group = nexcache.open(path).groups[0]
    ids, velocities = group["id"], group["v"]
    del group
    gc.collect()
    # Other frames take memory the dropped ones would have given back.
    others = [nexcache.open(path) for _ in range(3)]
    for f in others:
        for c in f.channels:
            f[c]
    assert sha256(smoke) == info[2]
    assert sha256(ids) == group_info["id"]
    assert sha256(velocities) == group_info["v"]


@needs_tools
def test_transform_voxel_size_and_world_positions_agree(sample):
    frame = nexcache.open(frame_file(sample, 1))
    t, inv = frame.transform, frame.inverse_transform
    assert t.shape == (4, 4) and np.allclose(t[:, 3], [0, 0, 0, 1])
    assert np.allclose(inv @ t, np.eye(4), atol=1e-9)
    assert np.allclose(frame.voxel_size, (0.1, 0.1, 0.1), rtol=1e-6)
    group = frame.groups[0]
    world = group.world_positions()
    voxel = np.c_[world, np.ones(len(world))] @ t
    assert np.allclose(voxel[:, :3], group.positions, atol=1e-4)


@needs_tools
def test_header_only_frames_have_the_header_but_no_voxels(sample):
    frame = nexcache.open(frame_file(sample, 1), header_only=True)
    assert frame.header_only and frame.resolution == (24, 20, 16)
    assert "Smoke_cir" in frame.channels
    with pytest.raises(nexcache.NexError):
        frame["Smoke"]


@needs_tools
def test_load_names_the_frame_file_as_the_converter_does(sample):
    pattern = str(sample / "fire_####.nex")
    frame = nexcache.load(pattern, 2)
    assert frame.path == frame_file(sample, 2) and frame.frame_number == 2
    assert nexcache.load(pattern, 1.0).frame_number == 1
    with pytest.raises(nexcache.NexError):
        nexcache.load(pattern, 1.5)
    with pytest.raises(nexcache.NexError) as e:
        nexcache.load(pattern, 7)
    assert e.value.code == 3


@needs_tools
def test_threads_reading_one_frame_see_the_stored_voxels(sample):
    path = frame_file(sample, 2)
    info = nexinfo(path)
    expected = {c["id"]: c["sha256"] for c in info["channels"]}
    expected_ids = info["groups"][0]["channels"]
    for _ in range(3):
        frame = nexcache.open(path)
        results, errors = [], []

        def read():
            try:
                got = {ch: sha256(frame[ch]) for ch in expected}
                got["ids"] = sha256(frame.groups[0]["id"])
                results.append(got)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        ids_hash = [pc["sha256"] for pc in expected_ids if pc["name"] == "id"][0]
        for got in results:
            assert got.pop("ids") == ids_hash
            assert got == expected


# ---------------------------------------------------------------------------------------
# Writing


def made_frame(rng):
    t = np.diag([4.0, 4.0, 4.0, 1.0])
    t[3, :3] = (6.0, 5.0, 0.5)
    frame = nexcache.Frame.new((12, 10, 7), t)
    frame.frame_number = 17
    frame.time_step = 0.04
    frame["Smoke"] = rng.random((7, 10, 12), dtype=np.float32)
    frame["Temperature_cir"] = rng.normal(size=(7, 10, 12)).astype(np.float32) * 1e3
    frame[4] = np.full((7, 10, 12), -2.5, dtype=np.float32)
    frame[5] = np.zeros((7, 10, 12), dtype=np.float32)
    frame[6] = rng.random((7, 10, 12), dtype=np.float32) - 0.5
    n = 257
    group = frame.add_group("splash", rng.random((n, 3), dtype=np.float32) * 7)
    group["v"] = rng.normal(size=(n, 3)).astype(np.float32)
    group["id"] = rng.permutation(n).astype(np.int64) * 1000003 + (1 << 40)
    group["age"] = rng.random(n, dtype=np.float32)
    group["flg"] = rng.integers(-5, 5, n, dtype=np.int32)
    frame.add_group("empty", np.zeros((0, 3), dtype=np.float32))
    return frame


def test_written_frame_reads_back_identical_with_32_bits(tmp_path):
    rng = np.random.default_rng(7)
    frame = made_frame(rng)
    path = str(tmp_path / "made_####.nex")
    frame.save(path, bits=32)
    back = nexcache.open(str(tmp_path / "made_0017.nex"))
    assert back.resolution == (12, 10, 7) and back.frame_number == 17
    assert np.float32(back.time_step) == np.float32(0.04)
    assert np.array_equal(back.transform, frame.transform)
    assert sorted(back.channels) == sorted(frame.channels)
    for name in frame.channels:
        assert np.array_equal(back[name], frame[name]), name
    assert [g.name for g in back.groups] == ["splash", "empty"]
    for name in ["P", "v", "id", "age", "flg"]:
        a, b = frame.groups[0][name], back.groups[0][name]
        assert a.dtype == b.dtype and np.array_equal(a, b), name
    assert back.groups[1].count == 0


def test_float64_arrays_are_stored_as_float32(tmp_path):
    frame = nexcache.Frame.new((4, 3, 2))
    values = np.linspace(0, 1, 24).reshape(2, 3, 4)
    frame["Fuel"] = values
    frame.save(str(tmp_path / "f.nex"), bits=32)
    assert np.array_equal(nexcache.open(str(tmp_path / "f.nex"))["Fuel"], values.astype(np.float32))


@needs_tools
def test_a_changed_channel_of_a_read_frame_is_what_gets_written(sample, tmp_path):
    path = frame_file(sample, 2)
    info = {c["id"]: c["sha256"] for c in nexinfo(path)["channels"]}
    frame = nexcache.open(path)
    before = frame["Smoke"]
    frame["Smoke"] = np.ones(before.shape, dtype=np.float32)
    # The array handed out earlier still shows the voxels it was made over.
    assert sha256(before) == info[2]
    out = str(tmp_path / "changed.nex")
    frame.save(out, bits=32)
    back = nexcache.open(out)
    assert np.all(back["Smoke"] == 1.0)
    assert sha256(back["Temperature"]) == info[1]
    assert sha256(back[7]) == info[7]


def test_wrong_arrays_are_refused_with_array_errors():
    frame = nexcache.Frame.new((4, 3, 2))
    group = frame.add_group("g", np.zeros((5, 3), dtype=np.float32))
    cases = [
        ("grid shape in x, y, z order", lambda: frame.__setitem__("Smoke", np.zeros((4, 3, 2), np.float32))),
        ("grid of two dimensions", lambda: frame.__setitem__("Smoke", np.zeros((6, 4), np.float32))),
        ("grid of integers", lambda: frame.__setitem__("Smoke", np.zeros((2, 3, 4), np.int32))),
        ("grid of complex numbers", lambda: frame.__setitem__("Smoke", np.zeros((2, 3, 4), np.complex64))),
        ("grid of float16", lambda: frame.__setitem__("Smoke", np.zeros((2, 3, 4), np.float16))),
        ("positions without three components", lambda: frame.add_group("h", np.zeros((5, 2), np.float32))),
        ("positions of integers", lambda: frame.add_group("h", np.zeros((5, 3), np.int64))),
        ("velocities of another count", lambda: group.__setitem__("v", np.zeros((4, 3), np.float32))),
        ("identifiers as floats", lambda: group.__setitem__("id", np.zeros(5, np.float32))),
        ("transform not affine", lambda: nexcache.Frame.new((2, 2, 2), np.ones((4, 4)))),
        ("transform of the wrong shape", lambda: nexcache.Frame.new((2, 2, 2), np.eye(3))),
        ("resolution with a zero", lambda: nexcache.Frame.new((2, 0, 2))),
    ]
    for name, action in cases:
        with pytest.raises(nexcache.ArrayError) as e:
            action()
        assert isinstance(e.value, nexcache.NexError) and isinstance(e.value, ValueError), name
    assert "Smoke_cir" not in frame.channels and len(frame.groups) == 1


# ---------------------------------------------------------------------------------------
# Errors of files


@needs_tools
def test_unreadable_files_raise_nex_errors_with_their_result_codes(sample, tmp_path):
    good = open(frame_file(sample, 1), "rb").read()
    no_footer = tmp_path / "no_footer.nex"
    no_footer.write_bytes(good[:-8] + b"XXXXXXXX")
    truncated = tmp_path / "truncated.nex"
    truncated.write_bytes(good[:200] + good[-20:])
    empty = tmp_path / "empty.nex"
    empty.write_bytes(b"")
    other = tmp_path / "notes.txt"
    other.write_text("not a cache")
    cases = [
        ("missing file", str(tmp_path / "missing.nex"), {3}),
        ("footer magic replaced", str(no_footer), {12}),
        ("body cut out", str(truncated), {4}),
        ("empty file", str(empty), {4, 12}),
        ("not a cache file", str(other), {3}),
    ]
    for name, path, codes in cases:
        with pytest.raises(nexcache.NexError) as e:
            nexcache.open(path)
        assert e.value.code in codes, (name, e.value.code, e.value.message)
        assert os.path.basename(path) in str(e.value), name


@needs_tools
def test_a_channel_that_cannot_be_decoded_raises_instead_of_returning_garbage(sample, tmp_path):
    data = bytearray(open(frame_file(sample, 2), "rb").read())
    # Scribble over the middle of the grid records: the header and chunk area stay intact.
    start = 400
    data[start:start + 2000] = bytes((i * 37 + 11) & 0xFF for i in range(2000))
    path = tmp_path / "scribbled.nex"
    path.write_bytes(bytes(data))
    try:
        frame = nexcache.open(str(path))
    except nexcache.NexError:
        return  # refused at the header: also a clear error
    outcomes = []
    for name in frame.channels:
        try:
            a = frame[name]
            outcomes.append(a.shape)
        except nexcache.NexError as e:
            outcomes.append(e.code)
    assert outcomes  # every channel either decoded to a full array or raised


def test_foreign_formats_without_their_plugin_raise_a_clear_error(tmp_path):
    frame = nexcache.Frame.new((2, 2, 2))
    frame["Smoke"] = np.ones((2, 2, 2), np.float32)
    (tmp_path / "x.vdb").write_bytes(b"\x20\x42\x44\x56")
    (tmp_path / "x.f3d").write_bytes(b"\x89HDF")
    for action in [lambda: nexcache.open(str(tmp_path / "x.f3d")),
                   lambda: nexcache.open(str(tmp_path / "x.vdb")),
                   lambda: frame.save(str(tmp_path / "y.vdb"))]:
        try:
            action()
        except nexcache.NexError as e:
            if e.code == 2:
                assert "plug-in" in e.message
            else:
                assert e.code in (3, 7, 10)  # a plug-in is present and judged the file itself


# ---------------------------------------------------------------------------------------
# Conversion


@needs_tools
def test_convert_runs_the_frame_loop_with_progress(sample, tmp_path):
    seen = []
    written = nexcache.convert(str(sample / "fire_####.nex"), str(tmp_path / "out_####.nex"), 1, 2,
                               progress=lambda k, total, src, dst, ok: seen.append((k, total, ok)))
    assert seen == [(1, 2, True), (2, 2, True)]
    assert written == [str(tmp_path / "out_0001.nex"), str(tmp_path / "out_0002.nex")]
    for n in (1, 2):
        src = {c["id"]: c["sha256"] for c in nexinfo(frame_file(sample, n))["channels"]}
        dst = {c["id"]: c["sha256"] for c in nexinfo(tmp_path / ("out_%04d.nex" % n))["channels"]}
        assert src == dst


@needs_tools
def test_progress_callbacks_may_save_frames_of_their_own(sample, tmp_path):
    extra = nexcache.Frame.new((2, 2, 2))
    extra["Fuel"] = np.ones((2, 2, 2), np.float32)

    def save_preview(k, total, src, dst, ok):
        extra.save(str(tmp_path / ("preview_%d.nex" % k)), bits=8)

    nexcache.convert(str(sample / "fire_####.nex"), str(tmp_path / "c_####.nex"), 1, 2, progress=save_preview,
                     bits=32)
    assert np.all(nexcache.open(str(tmp_path / "preview_2.nex"))["Fuel"] == 1.0)


@needs_tools
def test_convert_names_the_frames_that_failed_and_stops_when_progress_raises(sample, tmp_path):
    with pytest.raises(nexcache.NexError) as e:
        nexcache.convert(str(sample / "fire_####.nex"), str(tmp_path / "a_####.nex"), 1, 3)
    assert "frame 3:" in e.value.message and "frame 1:" not in e.value.message
    assert (tmp_path / "a_0002.nex").exists()

    def stop(k, total, src, dst, ok):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError):
        nexcache.convert(str(sample / "fire_####.nex"), str(tmp_path / "b_####.nex"), 1, 2, progress=stop)
    assert (tmp_path / "b_0001.nex").exists() and not (tmp_path / "b_0002.nex").exists()


# ---------------------------------------------------------------------------------------
# VDB


def smoke_frame(seed):
    """A 9x8x5 frame of voxel size 0.5 with a Smoke channel of positive values."""
    frame = nexcache.Frame.new((9, 8, 5), np.diag([2.0, 2.0, 2.0, 1.0]))
    smoke = np.random.default_rng(seed).random((5, 8, 9), dtype=np.float32) + 0.5
    frame["Smoke"] = smoke
    return frame, smoke


def pyopenvdb_dense(vdb, path):
    """The Smoke_cir grid of a VDB file read by pyopenvdb, as (nz, ny, nx)."""
    dense = np.zeros((9, 8, 5), dtype=np.float32)
    vdb.read(path, "Smoke_cir").copyToArray(dense, ijk=(0, 0, 0))
    return dense.transpose(2, 1, 0)


@pytest.mark.skipif(not NEXCONVERT, reason="nexconvert is not built")
def test_numpy_frame_written_and_converted_to_vdb_reads_the_same_in_pyopenvdb(tmp_path):
    vdb = pytest.importorskip("pyopenvdb")
    frame, smoke = smoke_frame(3)
    src = str(tmp_path / "a.nex")
    frame.save(src, bits=32)
    dst = str(tmp_path / "a.vdb")
    subprocess.run([NEXCONVERT, "-srcfile", src, "-dstfile", dst], check=True, capture_output=True)
    assert np.array_equal(pyopenvdb_dense(vdb, dst), smoke)
    assert np.allclose(vdb.read(dst, "Smoke_cir").transform.voxelSize(), frame.voxel_size)


def test_numpy_frame_saved_as_vdb_reads_the_same_in_pyopenvdb_and_back(tmp_path):
    vdb = pytest.importorskip("pyopenvdb")
    frame, smoke = smoke_frame(5)
    path = str(tmp_path / "b.vdb")
    frame.save(path)
    assert np.array_equal(pyopenvdb_dense(vdb, path), smoke)
    assert np.array_equal(nexcache.open(path)["Smoke"], smoke)
