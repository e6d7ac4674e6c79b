// How a mapping's name picks a grid or layer of a foreign file, and which component of a
// vector grid it reads. "vel(x)" picks the vector grid "vel" and reads its x component;
// "density" picks the grid "density" and reads its only (or first) component.
#ifndef NEX_CORE_CHANNELS_MAPPINGMATCH_H
#define NEX_CORE_CHANNELS_MAPPINGMATCH_H

namespace CacheIO {

/// Whether the mapping name S selects the grid (layer) named N: N must occur in S; then
/// S equal to N, or S of at least 4 characters ending in an axis letter and one more
/// character ("vel(x)" selects "vel"). The axis letter is read without regard to case, as
/// foreign name tables spell it both ways ("velocity(Y)"). Null names never match.
bool mappingSelects(const char* s, const char* n);

/// The component a mapping reads: 1, 2 or 3 for "name(x)", "name(y)", "name(z)" (either
/// case), 1 for a name without the "(a)" suffix, 0 when the suffix names no axis (the
/// mapping is then skipped).
int mappingComponent(const char* s);

} // namespace CacheIO

#endif
