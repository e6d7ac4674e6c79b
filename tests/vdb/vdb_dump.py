"""Prints what a VDB file holds, read with the OpenVDB Python module (a reader of our files
that we did not write), in a line format the tests parse:

  meta NAME VALUE
  grid NAME ACTIVE_VOXELS MINX MINY MINZ MAXX MAXY MAXZ VOXELSIZE
  xform M00 M01 ... M33          (index-to-world, row-vector convention)
  values V...                     (dense over the active box, x fastest; a vector grid gives
                                  the three components of each voxel in turn)
  active A...                     (1 or 0 per voxel of the same box: the voxel is active)
  type NAME VALUETYPE             (the grid's value type, "float" or "vec3s")

Metadata values are printed without spaces ("(4,5,6)" for a vec3i).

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
    print("type", grid.name, grid.valueTypeName)
    if grid.activeVoxelCount() > 0:
        shape = (x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1)
        vector = grid.valueTypeName != "float"
        values = numpy.zeros(shape + ((3,) if vector else ()), dtype=numpy.float32)
        grid.copyToArray(values, ijk=(x0, y0, z0))
        if vector:
            flat = [c for i in range(values.shape[2]) for j in range(values.shape[1])
                    for k in range(values.shape[0]) for c in values[k, j, i].tolist()]
        else:
            flat = values.flatten(order="F").tolist()
        print("values", " ".join(repr(float(v)) for v in flat))
        active = numpy.zeros(shape, dtype=numpy.int8)
        for item in grid.iterOnValues():
            (a0, b0, c0), (a1, b1, c1) = item["min"], item["max"]
            active[a0 - x0:a1 - x0 + 1, b0 - y0:b1 - y0 + 1, c0 - z0:c1 - z0 + 1] = 1
        print("active", " ".join(str(int(v)) for v in active.flatten(order="F")))


def main():
    path = sys.argv[1]
    for key, value in sorted(vdb.readMetadata(path).items()):
        print("meta", key, str(value).replace(" ", ""))
    if len(sys.argv) > 2:
        for name in sys.argv[2:]:
            dump(vdb.read(path, name))
    else:
        grids, _ = vdb.readAll(path)
        for grid in grids:
            dump(grid)


if __name__ == "__main__":
    main()
