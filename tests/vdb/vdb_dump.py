"""Prints what a VDB file holds, read with the OpenVDB Python module (a reader of our files
that we did not write), in a line format the tests parse:

  meta NAME VALUE
  grid NAME ACTIVE_VOXELS MINX MINY MINZ MAXX MAXY MAXZ VOXELSIZE
  xform M00 M01 ... M33          (index-to-world, row-vector convention)
  values V...                     (dense over the active box, x fastest)

usage: vdb_dump.py FILE [GRID ...]   (no names: every grid, in file order)
"""
import sys

import numpy
import pyopenvdb as vdb


def dump(grid):
    (x0, y0, z0), (x1, y1, z1) = grid.evalActiveVoxelBoundingBox()
    print("grid", grid.name, grid.activeVoxelCount(), x0, y0, z0, x1, y1, z1,
          repr(grid.transform.voxelSize()[0]))
    origin = grid.transform.indexToWorld((0, 0, 0))
    rows = []
    for axis in ((1, 0, 0), (0, 1, 0), (0, 0, 1)):
        p = grid.transform.indexToWorld(axis)
        rows.append([p[i] - origin[i] for i in range(3)] + [0.0])
    rows.append(list(origin) + [1.0])
    print("xform", " ".join(repr(v) for row in rows for v in row))
    if grid.activeVoxelCount() > 0:
        shape = (x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1)
        values = numpy.zeros(shape, dtype=numpy.float32)
        grid.copyToArray(values, ijk=(x0, y0, z0))
        print("values", " ".join(repr(float(v)) for v in values.flatten(order="F")))


def main():
    path = sys.argv[1]
    for key, value in sorted(vdb.readMetadata(path).items()):
        print("meta", key, value)
    if len(sys.argv) > 2:
        for name in sys.argv[2:]:
            dump(vdb.read(path, name))
    else:
        grids, _ = vdb.readAll(path)
        for grid in grids:
            dump(grid)


if __name__ == "__main__":
    main()
