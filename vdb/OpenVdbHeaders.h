// The OpenVDB headers used by the VDB bridge.
//
// Our code is compiled with hidden visibility. OpenVDB's templates carry static members
// (grid and tree type names, registries) that the library itself initialises; instantiated
// with hidden visibility, our copies would shadow the library's and stay empty, so the
// headers are read with default visibility.
#ifndef NEX_VDB_OPENVDBHEADERS_H
#define NEX_VDB_OPENVDBHEADERS_H

#pragma GCC visibility push(default)
#include <openvdb/openvdb.h>
#include <openvdb/points/PointAttribute.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/PointIndexGrid.h>
#pragma GCC visibility pop

#endif
