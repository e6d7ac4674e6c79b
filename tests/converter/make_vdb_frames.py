"""Writes a small VDB sequence with the OpenVDB Python module, as other programs write them:
frame 1 holds "density" and "flame"; frame 2 holds "density", the vector grid "vel" and
"flame". Voxel size 0.5.

usage: make_vdb_frames.py DIR
"""
import sys

import pyopenvdb as vdb

directory = sys.argv[1]
xform = vdb.createLinearTransform(voxelSize=0.5)


def scalar(name, value):
    grid = vdb.FloatGrid()
    grid.name = name
    grid.fill((0, 0, 0), (5, 4, 3), value)
    grid.transform = xform
    return grid


for frame in (1, 2):
    grids = [scalar("density", 0.25 * frame), scalar("flame", 2.0)]
    if frame == 2:
        vel = vdb.Vec3SGrid()
        vel.name = "vel"
        vel.fill((0, 0, 0), (5, 4, 3), (1.0, 2.0, 3.0))
        vel.transform = xform
        grids.insert(1, vel)
    vdb.write("%s/smoke_%04d.vdb" % (directory, frame), grids=grids)
