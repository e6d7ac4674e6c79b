"""VDB and Field3D frames through the format plug-ins: files written by OpenVDB itself and by
Field3D's layout in both containers read with the right box, placement and values; frames
saved as .vdb read by pyopenvdb and matching what nexconvert writes; arrays handed out
surviving a VDB save; and a module without its plug-ins refusing such files with code 2.

The build passes the fixture writer in PYTHON_FIXTURES, the programs in NEXSAMPLE and
NEXCONVERT, cmake and the build tree in NEX_CMAKE and NEX_BUILD_DIR, and the module in
PYTHONPATH."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nexcache

PYTHON_FIXTURES = os.environ.get("PYTHON_FIXTURES")
NEXSAMPLE = os.environ.get("NEXSAMPLE")
NEXCONVERT = os.environ.get("NEXCONVERT")
NEX_CMAKE = os.environ.get("NEX_CMAKE")
NEX_BUILD_DIR = os.environ.get("NEX_BUILD_DIR")

IO_PLUGIN_MISSING = 2


def voxel_of(frame, world):
    """Frame voxel coordinates of world positions (n, 3): voxel = world @ transform."""
    world = np.atleast_2d(np.asarray(world, dtype=np.float64))
    return (np.hstack([world, np.ones((len(world), 1))]) @ frame.transform)[:, :3]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    if not PYTHON_FIXTURES:
        pytest.skip("the fixture writer is not built")
    d = tmp_path_factory.mktemp("foreign")
    subprocess.run([PYTHON_FIXTURES, str(d)], check=True, capture_output=True)
    return d


# ---------------------------------------------------------------------------------------
# VDB files written by OpenVDB


# Index-to-world of the volume fixtures (row vectors): voxel size 0.5, moved by (1, -2, 3).
VOLUME_MATRIX = [[0.5, 0, 0, 0], [0, 0.5, 0, 0], [0, 0, 0.5, 0], [1.0, -2.0, 3.0, 1]]
VOLUME_BOX = ((2, -1, 4), (7, 3, 7))  # index box of the grids: 6 x 5 x 4 voxels


def density_values(frame_number):
    """Distinct values per voxel of the density grid, indexed [i, j, k] as OpenVDB copies them."""
    (x0, y0, z0), (x1, y1, z1) = VOLUME_BOX
    i, j, k = np.meshgrid(np.arange(x1 - x0 + 1), np.arange(y1 - y0 + 1), np.arange(z1 - z0 + 1), indexing="ij")
    return (frame_number + i + 10.0 * j + 100.0 * k).astype(np.float32)


@pytest.fixture(scope="module")
def vdb_volumes(tmp_path_factory):
    vdb = pytest.importorskip("pyopenvdb")
    d = tmp_path_factory.mktemp("volumes")
    xform = vdb.createLinearTransform(VOLUME_MATRIX)
    for n in (1, 2):
        density = vdb.FloatGrid()
        density.name = "density"
        density.copyFromArray(density_values(n), ijk=VOLUME_BOX[0])
        density.transform = xform
        vel = vdb.Vec3SGrid()
        vel.name = "vel"
        vel.fill(VOLUME_BOX[0], VOLUME_BOX[1], (1.0, 2.0, -3.0))
        vel.transform = xform
        vdb.write(str(d / ("smoke_%04d.vdb" % n)), grids=[density, vel])
    return d


def test_vdb_volumes_written_by_openvdb_read_with_box_transform_and_values(vdb_volumes):
    for how, frame in [("open", nexcache.open(str(vdb_volumes / "smoke_0002.vdb"))),
                       ("load", nexcache.load(str(vdb_volumes / "smoke_####.vdb"), 2))]:
        assert frame.resolution == (6, 5, 4), how
        assert np.allclose(frame.voxel_size, (0.5, 0.5, 0.5)), how
        # Grid index (i, j, k) lands on frame voxel (i, j, k) - the box's first index.
        corners = np.array([VOLUME_BOX[0], VOLUME_BOX[1], (4, 0, 5)], dtype=np.float64)
        world = np.hstack([corners, np.ones((3, 1))]) @ np.array(VOLUME_MATRIX)
        assert np.allclose(voxel_of(frame, world[:, :3]), corners - VOLUME_BOX[0], atol=1e-4), how
        assert {"Smoke_cir", "VelocityX_cir", "VelocityY_cir", "VelocityZ_cir"} <= set(frame.channels), how
        # OpenVDB's [i, j, k] is the frame's [k, j, i].
        assert np.array_equal(frame["Smoke"], density_values(2).transpose(2, 1, 0)), how
        # Velocity in world units per second becomes voxels: divided by the voxel size.
        for channel, value in [(4, 2.0), (5, 4.0), (6, -6.0)]:
            assert np.all(frame[channel] == value), (how, channel)
    assert np.array_equal(nexcache.load(str(vdb_volumes / "smoke_####.vdb"), 1)["Smoke"],
                          density_values(1).transpose(2, 1, 0))


def test_vdb_points_written_by_openvdb_become_a_particle_group(fixtures):
    frame = nexcache.open(str(fixtures / "points.vdb"))
    assert [g.name for g in frame.groups] == ["sparks"]
    group = frame.groups[0]
    assert group.count == 50
    # Points come in the order of OpenVDB's leaves: match them by identifier.
    n = group["id"] - 1000
    assert group["id"].dtype == np.int64 and sorted(n.tolist()) == list(range(50))
    expected = np.stack([0.1 * n, 0.2 + 0.01 * n, -0.05 * n], axis=1)
    assert np.allclose(group.world_positions(), expected, atol=1e-4)
    assert np.allclose(group.positions, voxel_of(frame, expected), atol=1e-3)
    assert np.array_equal(group["v"], np.stack([n, np.full(50, 2), np.full(50, -1)], axis=1).astype(np.float32))
    assert np.all(frame["Smoke"] == 1.5) and frame.resolution == (4, 3, 2)


# ---------------------------------------------------------------------------------------
# Field3D files


@pytest.mark.parametrize("container", ["hdf5", "ogawa"])
def test_field3d_layers_read_with_box_placement_and_values(fixtures, container):
    path = str(fixtures / ("layers_%s.f3d" % container))
    frame = nexcache.open(path)
    assert frame.resolution == (8, 6, 4)
    assert np.allclose(frame.voxel_size, (0.5, 0.5, 0.5))
    k, j, i = np.meshgrid(np.arange(4), np.arange(6), np.arange(8), indexing="ij")
    assert np.array_equal(frame["Smoke"], (i + 10.0 * j + 100.0 * k).astype(np.float32))
    assert np.array_equal(frame["Temperature"], (0.25 * (i + j + k)).astype(np.float32))
    # Field3D puts voxel (i, j, k)'s centre at ((i, j, k) + 0.5) / resolution of the unit
    # cube, mapped by the matrix: scale (4, 3, 2), then moved by (1, 2, 3).
    voxels = np.array([(0, 0, 0), (7, 5, 3), (3, 1, 2)], dtype=np.float64)
    world = (voxels + 0.5) / (8, 6, 4) * (4, 3, 2) + (1, 2, 3)
    assert np.allclose(voxel_of(frame, world), voxels, atol=1e-4)
    header = nexcache.open(path, header_only=True)
    assert header.header_only and header.resolution == (8, 6, 4)


# ---------------------------------------------------------------------------------------
# Saving as VDB


def rotated_frame():
    """A 7x5x3 frame placed by a rotation, scale and move, with smoke and velocity."""
    angle = 0.4
    c, s = np.cos(angle), np.sin(angle)
    voxel_to_world = np.array([[0.5 * c, 0.5 * s, 0, 0], [-0.5 * s, 0.5 * c, 0, 0], [0, 0, 0.5, 0],
                               [2.0, -1.0, 0.25, 1]])
    frame = nexcache.Frame.new((7, 5, 3), np.linalg.inv(voxel_to_world))
    rng = np.random.default_rng(11)
    smoke = rng.random((3, 5, 7), dtype=np.float32) + 0.25
    frame["Smoke"] = smoke
    for channel in (4, 5, 6):
        frame[channel] = rng.random((3, 5, 7), dtype=np.float32) - 0.5
    return frame, smoke


def test_frame_saved_as_vdb_reads_back_in_pyopenvdb_and_in_nexcache(tmp_path):
    vdb = pytest.importorskip("pyopenvdb")
    frame, smoke = rotated_frame()
    path = str(tmp_path / "rotated.vdb")
    frame.save(path)
    names = sorted(g["name"] for g in vdb.readAllGridMetadata(path))
    assert names == ["Smoke_cir", "VelocityX_cir", "VelocityY_cir", "VelocityZ_cir"]
    grid = vdb.read(path, "Smoke_cir")
    dense = np.zeros((7, 5, 3), dtype=np.float32)
    grid.copyToArray(dense, ijk=(0, 0, 0))
    assert np.array_equal(dense.transpose(2, 1, 0), smoke)
    # Every grid carries the frame's voxel-to-world transform.
    for ijk in [(0, 0, 0), (6, 4, 2), (3, 1, 2)]:
        expected = (np.append(ijk, 1.0) @ frame.inverse_transform)[:3]
        assert np.allclose(grid.transform.indexToWorld(ijk), expected, atol=1e-5), ijk
    assert vdb.readMetadata(path)["CirrexVDBVer"] == 0
    back = nexcache.open(path)
    assert back.resolution == frame.resolution
    assert np.allclose(back.transform, frame.transform, atol=1e-5)
    assert np.array_equal(back["Smoke"], smoke)
    for channel in (4, 5, 6):
        assert np.allclose(back[channel], frame[channel], atol=1e-6), channel


def test_arrays_handed_out_survive_a_vdb_save_of_their_frame(fixtures, tmp_path):
    # The VDB writer may drop decoded voxels it can decode again; arrays over them must stay.
    frame = nexcache.open(str(fixtures / "layers_ogawa.f3d"))
    src = str(tmp_path / "layers.nex")
    frame.save(src, bits=32)
    frame = nexcache.open(src)
    smoke, temperature = frame["Smoke"], frame["Temperature"]
    expected = smoke.copy(), temperature.copy()
    frame.save(str(tmp_path / "layers.vdb"))
    assert np.array_equal(smoke, expected[0]) and np.array_equal(temperature, expected[1])
    assert np.array_equal(frame["Smoke"], expected[0])


@pytest.mark.skipif(not (NEXSAMPLE and NEXCONVERT), reason="nexsample and nexconvert are not built")
def test_vdb_save_writes_what_nexconvert_writes_for_the_frame(tmp_path):
    vdb = pytest.importorskip("pyopenvdb")
    subprocess.run([NEXSAMPLE, str(tmp_path), "2", "20", "16", "12", "200"], check=True, capture_output=True)
    src = str(tmp_path / "fire_0002.nex")
    converted = str(tmp_path / "converted.vdb")
    subprocess.run([NEXCONVERT, "-srcfile", src, "-dstfile", converted], check=True, capture_output=True)
    saved = str(tmp_path / "saved.vdb")
    nexcache.open(src).save(saved)

    assert vdb.readMetadata(saved) == vdb.readMetadata(converted)
    a, b = nexcache.open(saved), nexcache.open(converted)
    assert a.resolution == b.resolution and np.array_equal(a.transform, b.transform)
    assert a.channels == b.channels and a.channels
    for name in a.channels:
        assert np.array_equal(a[name], b[name]), name
    assert [(g.name, g.count, g.channels) for g in a.groups] == [(g.name, g.count, g.channels) for g in b.groups]
    assert a.groups, "the sample frame has particle groups"
    for ga, gb in zip(a.groups, b.groups):
        for name in ga.channels:
            assert np.array_equal(ga[name], gb[name]), (ga.name, name)


# ---------------------------------------------------------------------------------------
# Without the plug-ins


def test_a_module_without_its_plugins_refuses_foreign_files_with_code_2(fixtures, tmp_path):
    # A copy of the module outside the build tree, as installed without the plug-ins, with
    # the search path pointing at an empty directory.
    module = nexcache.__file__
    copy_dir = tmp_path / "site"
    copy_dir.mkdir()
    shutil.copy(module, copy_dir / os.path.basename(module))
    empty = tmp_path / "no-plugins"
    empty.mkdir()
    script = textwrap.dedent("""
        import sys
        import numpy as np
        import nexcache
        print("dirs", nexcache.plugin_dirs())
        frame = nexcache.Frame.new((2, 2, 2))
        frame["Smoke"] = np.ones((2, 2, 2), np.float32)
        actions = [("open vdb", lambda: nexcache.open(sys.argv[1])),
                   ("open f3d", lambda: nexcache.open(sys.argv[2])),
                   ("load vdb", lambda: nexcache.load(sys.argv[1].replace("points", "poin##"), 0)),
                   ("save vdb", lambda: frame.save(sys.argv[3] + "/out.vdb"))]
        for name, action in actions:
            try:
                action()
                print(name, "no error")
            except nexcache.NexError as e:
                print(name, e.code, "plug-in" in e.message)
        frame.save(sys.argv[3] + "/out.nex", bits=32)
        print("nex", float(nexcache.open(sys.argv[3] + "/out.nex")["Smoke"].sum()))
    """)
    env = dict(os.environ, PYTHONPATH=str(copy_dir), NEXCACHE_PLUGIN_PATH=str(empty))
    out = subprocess.run([sys.executable, "-c", script, str(fixtures / "points.vdb"),
                          str(fixtures / "layers_hdf5.f3d"), str(tmp_path)],
                         env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "dirs %r" % [str(empty)]
    assert lines[1:] == ["open vdb %d True" % IO_PLUGIN_MISSING, "open f3d %d True" % IO_PLUGIN_MISSING,
                         "load vdb %d True" % IO_PLUGIN_MISSING, "save vdb %d True" % IO_PLUGIN_MISSING,
                         "nex 8.0"]
    assert not (tmp_path / "out.vdb").exists()


@pytest.mark.skipif(not (NEX_CMAKE and NEX_BUILD_DIR), reason="the build tree is not known")
def test_an_installed_module_finds_the_installed_plugins(fixtures, tmp_path):
    prefix = tmp_path / "prefix"
    for component in ("python", "loader"):
        subprocess.run([NEX_CMAKE, "--install", NEX_BUILD_DIR, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    site = prefix / "lib" / ("python%d.%d" % sys.version_info[:2]) / "dist-packages"
    plugins = prefix / "lib" / "nexloader" / "plugins"
    assert any(name.startswith("nexcache.") for name in os.listdir(site))
    assert sorted(os.listdir(plugins)) == ["f3dbridge__cir.so", "vdbbridge__cir.so"]
    script = textwrap.dedent("""
        import sys
        import nexcache
        print(nexcache.__file__.startswith(sys.argv[1]))
        print(nexcache.plugin_dirs())
        print(nexcache.open(sys.argv[2]).groups[0].count, nexcache.open(sys.argv[3]).resolution)
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "NEXCACHE_PLUGIN_PATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", script, str(site), str(fixtures / "points.vdb"),
                          str(fixtures / "layers_ogawa.f3d")], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["True", repr([os.path.realpath(plugins)]), "50 (8, 6, 4)"]
