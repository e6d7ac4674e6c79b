// The nexcache Python module: cache frames as numpy arrays.
//
// Arrays handed out are views of the frame's own decoded memory, read-only, with the Frame
// object as their base, so they keep the frame alive. The interpreter lock is released
// while frames are read, decoded, encoded and written.
#include "core/channels/ChannelNames.h"
#include "core/particles/ParticleChannels.h"
#include "python/FrameAccess.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstring>
#include <exception>

namespace py = pybind11;
using nexcache::ArrayFailure;
using nexcache::Failure;
using nexcache::FrameHandle;

namespace {

// Held for the life of the process: the interpreter may be gone when statics are destroyed.
py::handle gNexError;
// Set once at import from the classes that kExceptionSource defines, before the translator is
// registered; the translator raises through these handles.
py::handle gArrayError;

// Python source run at import to define the two exception classes. ArrayError derives from
// NexError, ValueError and TypeError, so an except clause for any of those catches an array
// failure. __str__ adds the result code only when it is non-negative: code 2 with "no reader"
// prints "no reader (result 2)", and code -1 prints only the message.
const char* const kExceptionSource = R"py(
class NexError(Exception):
    """A cache file could not be read or written, or a frame could not be used.

    code is the reader's or writer's result code (-1 when none applies), message the
    explanation."""

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return self.message if self.code < 0 else "%s (result %d)" % (self.message, self.code)


class ArrayError(NexError, ValueError, TypeError):
    """An array of the wrong shape or type was given to a frame or group."""
)py";

// ---------------------------------------------------------------------------------------
// Arrays

/// A read-only array over memory owned by the frame held by base.
py::array
view(const py::dtype& dtype, std::vector<py::ssize_t> shape, const void* data, py::handle base)
{
    // Empty strides let numpy derive C-order strides from the shape. Base makes the array hold a
    // reference to the Frame object, so the memory it views outlives any array handed out.
    py::array a(dtype, std::move(shape), std::vector<py::ssize_t>{}, data, base);
    // Clears numpy's writeable flag directly, so Python code cannot write through the view into
    // the frame's decoded store.
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

/// The array as C-ordered float32: float32 as it is, float64 converted; anything else refused.
py::array_t<float, py::array::c_style>
asFloat32(const py::array& a, const char* what)
{
    const py::dtype dt = a.dtype();
    // Only kind 'f' with item size 4 or 8 is accepted; float16, long double, integer and boolean
    // arrays are refused with their dtype named.
    if (dt.kind() != 'f' || (dt.itemsize() != 4 && dt.itemsize() != 8)) {
        throw ArrayFailure(std::string(what) + " must be float32 or float64, not " +
                           py::str(static_cast<py::object>(dt)).cast<std::string>());
    }
    // Forcecast narrows float64 to float32 and makes a non-contiguous input C-ordered, so callers
    // can index the data as a flat nx*ny*nz or n*k buffer.
    return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
}

std::string
shapeText(const py::array& a)
{
    std::string out = "(";
    // Formats the shape the way Python prints a tuple: shape (4,) gives "(4,)", shape (2, 3) gives
    // "(2, 3)", and a 0-d array gives "()".
    for (py::ssize_t i = 0; i < a.ndim(); ++i) out += (i ? ", " : "") + std::to_string(a.shape(i));
    return out + (a.ndim() == 1 ? ",)" : ")");
}

// ---------------------------------------------------------------------------------------
// Transforms: the frame's 12 floats are the rows m0, m1, m2 and the offset t of a row-vector
// matrix, voxel = world @ T.

using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix4
toMatrix(const float t[12])
{
    // The 12 floats fill the first three columns row by row. The last column is set to 0, 0, 0, 1,
    // so the identity form {1,0,0, 0,1,0, 0,0,1, 0,0,0} becomes the 4x4 identity.
    Matrix4 m{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = t[3 * r + c];
        m[r][3] = r == 3 ? 1.0 : 0.0;
    }
    return m;
}

/// The inverse of a row-vector affine matrix; throws when it is singular.
Matrix4
inverse(const Matrix4& m)
{
    // Names only the 3x3 linear part. The offset row m[3] is handled separately after the linear
    // inverse is built.
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], k = m[2][2];
    // Cofactor expansion along the first row. A NaN or infinite entry makes det non-finite, so it
    // is refused as singular along with det == 0.
    const double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    if (!std::isfinite(det) || det == 0.0) throw Failure(nexcache::kNoResultCode, "the frame's transform is singular");
    Matrix4 r{};
    // Each entry is a cofactor divided by det, which gives the inverse L^-1 of the linear part.
    // For L = 2I, det = 8 and r[0][0] = (2*2 - 0)/8 = 0.5.
    r[0] = {(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det, 0.0};
    r[1] = {(f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det, 0.0};
    r[2] = {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det, 0.0};
    // From voxel = world L + t it follows that world = voxel L^-1 - t L^-1, so the new offset is
    // -t L^-1. For L = 2I and t = (1, 0, 0), the offset is (-0.5, 0, 0), and voxel (1, 0, 0) maps
    // back to world 0.
    for (int j = 0; j < 3; ++j) r[3][j] = -(m[3][0] * r[0][j] + m[3][1] * r[1][j] + m[3][2] * r[2][j]);
    r[3][3] = 1.0;
    return r;
}

py::array_t<double>
toArray(const Matrix4& m)
{
    // A new float64 array owned by Python; mutable_unchecked writes it without bounds checks.
    py::array_t<double> out({4, 4});
    auto w = out.mutable_unchecked<2>();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) w(r, c) = m[r][c];
    }
    return out;
}

/// A 4x4 row-vector affine matrix (last column 0, 0, 0, 1) or 12 numbers to the frame's form.
void
fromTransform(const py::object& given, float out[12])
{
    // Forcecast tries to turn any numeric sequence into C-ordered float64. A conversion failure
    // only leaves `a` null, and the check below reports it as an ArrayFailure rather than a numpy
    // error.
    py::array_t<double, py::array::c_style | py::array::forcecast> a;
    try {
        a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
    } catch (const py::error_already_set&) {
    }
    if (!a) throw ArrayFailure("a transform must be a 4x4 array of numbers");
    // In the 4x4 form, each row's last element must be within 1e-9 of 0 (rows 0 to 2) or 1 (row
    // 3). The first three columns are copied in row order, which is the inverse of toMatrix.
    if (a.ndim() == 2 && a.shape(0) == 4 && a.shape(1) == 4) {
        auto r = a.unchecked<2>();
        for (int i = 0; i < 4; ++i) {
            const double expected = i == 3 ? 1.0 : 0.0;
            if (std::fabs(r(i, 3) - expected) > 1e-9) {
                throw ArrayFailure("a transform's last column must be (0, 0, 0, 1): voxel = world @ transform");
            }
            for (int j = 0; j < 3; ++j) out[3 * i + j] = static_cast<float>(r(i, j));
        }
    } else if (a.size() == 12) {
        const double* p = a.data();
        for (int i = 0; i < 12; ++i) out[i] = static_cast<float>(p[i]);
    } else {
        throw ArrayFailure("a transform must be 4x4, not " + shapeText(a));
    }
    // The check runs after narrowing to float, so a finite double too large for float, such as
    // 1e300, becomes inf and is refused as well.
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(out[i])) throw ArrayFailure("a transform must be finite");
    }
}

// ---------------------------------------------------------------------------------------
// Channel names

/// A channel key: false with *id set (the identifier, or -1) for an integer key or a key of
/// another type; true with *name for a string key.
bool
keyOf(const py::handle& key, int limit, int* id, std::string* name)
{
    *id = -1;
    // Python bool is a subclass of int, so True passes this test as identifier 1.
    if (py::isinstance<py::int_>(key)) {
        const long value = key.cast<long>();
        // A value outside [0, limit) leaves *id at -1, which callers treat as naming no channel.
        if (value >= 0 && value < limit) *id = static_cast<int>(value);
        return false;
    }
    // Floats, None and other non-string keys return false with *id = -1, so they name no channel.
    if (!py::isinstance<py::str>(key)) return false;
    *name = key.cast<std::string>();
    return true;
}

/// Grid channel identifier of a key: 0 to 31, a native name ("Smoke_cir") or a native name
/// without its suffix ("Smoke"). -1 when the key names no channel.
int
gridChannel(const py::handle& key)
{
    int id = -1;
    std::string name;
    // An integer or non-string key returns its identifier (or -1) directly; only strings go on to
    // the name search.
    if (!keyOf(key, kNumChannels, &id, &name)) return id;
    for (const CacheIO::ChannelNameRow& row : CacheIO::kNativeChannelNames) {
        const std::string native = row.name;
        const size_t bare = native.rfind("_cir");
        // "Smoke_cir" matches the full native name and "Smoke" matches the part before the last
        // "_cir". The first matching row in table order wins.
        if (name == native || (bare != std::string::npos && name == native.substr(0, bare))) return row.channel;
    }
    return -1;
}

/// Particle channel identifier of a key: 0 to 31 or an attribute name ("P", "v", "id").
int
particleChannel(const py::handle& key)
{
    int id = -1;
    std::string name;
    // Integer keys may go up to kNumParticleChannels, but names are compared only for identifiers
    // below kNumParticleChannelIds.
    if (!keyOf(key, kNumParticleChannels, &id, &name)) return id;
    for (int ch = 0; ch < kNumParticleChannelIds; ++ch) {
        if (name == particleChannelName(ch)) return ch;
    }
    return -1;
}

std::string
keyText(const py::handle& key)
{
    // Uses repr so a string key appears quoted in KeyError messages, e.g. 'Smokey'.
    return py::repr(key).cast<std::string>();
}

/// numpy type of a particle channel's values; raw bytes for channels without a type.
py::dtype
particleDtype(int ch)
{
    // Both 32-bit integer types map to int32. Any other type is viewed as bytes, which groupArray
    // then hands out unshaped.
    switch (particleChannelType(ch)) {
    case kParticleTypeFloat: return py::dtype::of<float>();
    case kParticleTypeInt64: return py::dtype::of<int64_t>();
    case kParticleTypeInt32:
    case kParticleTypeInt32Alt: return py::dtype::of<int32_t>();
    default: return py::dtype::of<uint8_t>();
    }
}

// ---------------------------------------------------------------------------------------
// Frames and groups

struct Group
{
    // Every Group holds the Frame object, so the frame stays registered while any of its groups is
    // reachable from Python.
    py::object frame; ///< the Frame object: keeps the frame alive
    // Position in the frame's group list when the Group was made. It is stored as an index rather
    // than a reference because groups move when one is added.
    int index;

    // Casts to the FrameHandle owned by the Frame object, so every access sees the frame's current
    // state.
    FrameHandle& handle() const { return frame.cast<FrameHandle&>(); }
    CirrexFrameData::PGroup& group() const
    {
        CirrexFrameData& f = handle().frame();
        // Rechecked on every access against the current count; the PGroup reference returned is
        // used at once and not kept.
        if (index >= f.groups.count) throw Failure(nexcache::kNoResultCode, "the group no longer exists");
        return f.groups[index];
    }
};

py::object
channelArray(const py::object& self, int ch)
{
    FrameHandle& h = self.cast<FrameHandle&>();
    // A header-only frame holds no voxels, so it is refused before any decoding is attempted.
    if (h.headerOnly()) throw Failure(nexcache::kNoResultCode, "the frame was opened header-only: it holds no voxels");
    const ChannelStore* store = nullptr;
    {
        // Decoding can be slow, so other Python threads run meanwhile; decodedChannel guards the
        // frame with the handle's own lock.
        py::gil_scoped_release nogil;
        store = h.decodedChannel(ch);
    }
    if (store == nullptr) return py::none();
    const CirrexFrameData& f = h.frame();
    // (nz, ny, nx) makes x the fastest-varying index of the C-ordered voxels. A 64x32x16 frame
    // gives shape (16, 32, 64).
    std::vector<py::ssize_t> shape{f.resolution[2], f.resolution[1], f.resolution[0]};
    // A dense store is handed out as a zero-copy read-only view with the Frame object as base.
    if (!store->sparse) return view(py::dtype::of<float>(), shape, store->values.data, self);
    // Voxels of an external sparse grid are gathered into an array of their own.
    py::array_t<float> copy(shape);
    float* out = copy.mutable_data();
    const int64_t n = f.voxelCount();
    {
        py::gil_scoped_release nogil;
        // Runs without the interpreter lock, touching only the store and the new array's buffer,
        // which no other Python code can reach yet.
        for (int64_t i = 0; i < n; ++i) out[i] = store->voxel(i);
    }
    return std::move(copy);
}

py::object
frameGetItem(const py::object& self, const py::object& key)
{
    const int ch = gridChannel(key);
    // An unknown key and a channel the frame lacks both end in the same KeyError.
    py::object a = ch < 0 ? py::none() : channelArray(self, ch);
    if (a.is_none()) throw py::key_error("no channel " + keyText(key) + " in the frame");
    return a;
}

void
frameSetItem(FrameHandle& h, const py::object& key, const py::array& given)
{
    // Checks run in this order: unknown key (KeyError), header-only (NexError), shape, then dtype
    // (ArrayError).
    const int ch = gridChannel(key);
    if (ch < 0) throw py::key_error("no channel named " + keyText(key));
    if (h.headerOnly()) throw Failure(nexcache::kNoResultCode, "the frame was opened header-only");
    const CirrexFrameData& f = h.frame();
    // The shape must match exactly, with no broadcasting. An array ordered (nx, ny, nz), or a
    // scalar, is refused unless the sizes happen to agree.
    if (given.ndim() != 3 || given.shape(0) != f.resolution[2] || given.shape(1) != f.resolution[1] ||
        given.shape(2) != f.resolution[0]) {
        throw ArrayFailure("a channel of this frame is an array of shape (" + std::to_string(f.resolution[2]) + ", " +
                           std::to_string(f.resolution[1]) + ", " + std::to_string(f.resolution[0]) +
                           ") (nz, ny, nx), not " + shapeText(given));
    }
    // `values` stays alive across the released section below, so the pointer handed to setChannel
    // stays valid. The count passed is nz*ny*nx.
    const py::array_t<float, py::array::c_style> values = asFloat32(given, "a channel array");
    // Every Python call is finished before the lock is released; only the float buffer is read
    // from here on.
    py::gil_scoped_release nogil;
    h.setChannel(ch, values.data(), static_cast<int64_t>(values.size()));
}

py::list
channelNames(FrameHandle& h)
{
    py::list names;
    CirrexFrameData& f = h.frame();
    for (int ch = 0; ch < kNumChannels; ++ch) {
        const char* name = CacheIO::nativeChannelName(ch);
        // Lists only identifiers that have a native name and data, in identifier order. A present
        // channel without a native name is not listed.
        if (name != nullptr && f.hasChannel(ch)) names.append(name);
    }
    return names;
}

py::object
groupArray(const Group& g, int ch)
{
    FrameHandle& h = g.handle();
    const char* bytes = nullptr;
    int64_t size = 0;
    bool present = false;
    {
        py::gil_scoped_release nogil;
        // The bytes stay valid while the handle lives, which the view below relies on once it is
        // returned.
        present = h.decodedParticles(g.index, ch, &bytes, &size);
    }
    if (!present) return py::none();
    const py::dtype dt = particleDtype(ch);
    const int components = particleChannelComponents(ch);
    const int64_t perParticle = particleChannelBytes(ch);
    // The count is read after decoding, from the group as it stands now.
    const int32_t count = g.group().count;
    static const char kEmpty[8] = {};
    // An empty channel (e.g. a group of 0 particles) may report null bytes, so a static zero
    // buffer is pointed to instead; with size 0 none of it is read.
    if (bytes == nullptr) bytes = kEmpty;
    // Shaped views need the size to equal the count times bytes per particle. Three floats (12
    // bytes) for 100 particles expects 1200 bytes; a size of 1196 falls back to a flat uint8 view
    // of 1196 bytes.
    if (dt.itemsize() == 1 || perParticle <= 0 || size != perParticle * count) {
        // Without a type, or data not of the length the count gives: the bytes as stored.
        return view(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(size)}, bytes, g.frame);
    }
    // Multi-component channels are 2-D (count, components), e.g. positions as (n, 3) float32.
    // world_positions indexes them this way.
    if (components > 1) return view(dt, {count, components}, bytes, g.frame);
    return view(dt, {count}, bytes, g.frame);
}

void
groupSetItem(const Group& g, const py::object& key, const py::array& given)
{
    const int ch = particleChannel(key);
    // Only identifiers in the named range with a known per-particle byte size can be assigned.
    if (ch < 0 || ch >= kNumParticleChannelIds || particleChannelBytes(ch) == 0) {
        throw py::key_error("no particle channel " + keyText(key) + " can be assigned");
    }
    const int32_t count = g.group().count;
    const int components = particleChannelComponents(ch);
    // Multi-component channels need exactly (n, components). Scalar channels take (n,) or (n, 1),
    // and both give the same bytes.
    const bool shapeOk = components > 1 ? (given.ndim() == 2 && given.shape(0) == count && given.shape(1) == components)
                                        : ((given.ndim() == 1 && given.shape(0) == count) ||
                                           (given.ndim() == 2 && given.shape(0) == count && given.shape(1) == 1));
    if (!shapeOk) {
        throw ArrayFailure("particle channel " + std::string(particleChannelName(ch)) + " of this group is an array of " +
                           (components > 1 ? "shape (" + std::to_string(count) + ", " + std::to_string(components) + ")"
                                           : "shape (" + std::to_string(count) + ",)") +
                           ", not " + shapeText(given));
    }
    const py::dtype wanted = particleDtype(ch);
    py::array values;
    // Float channels go through asFloat32, so float64 is narrowed. Integer channels accept only
    // signed or unsigned integer input.
    if (wanted.kind() == 'f') {
        values = asFloat32(given, "a particle channel array");
    } else {
        const char kind = given.dtype().kind();
        if (kind != 'i' && kind != 'u') {
            throw ArrayFailure("particle channel " + std::string(particleChannelName(ch)) + " holds integers, not " +
                               py::str(static_cast<py::object>(given.dtype())).cast<std::string>());
        }
        // same_kind casting allows narrowing, e.g. int64 to int32 or uint64 to int64, which can
        // wrap values. The comparison below catches a wrap.
        values = py::array::ensure(given.attr("astype")(wanted, py::arg("casting") = "same_kind"),
                                   py::array::c_style);
        // Compares every element with its cast value. A single value that changed, e.g. 2**40 cast
        // to int32, refuses the whole array.
        if (!py::bool_(given.attr("__eq__")(values).attr("all")())) {
            throw ArrayFailure("the identifiers do not fit the channel's integer type");
        }
    }
    // Byte count is particles times components times item size: 100 int64 identifiers give 800
    // bytes.
    g.handle().setParticles(g.index, ch, values.data(), static_cast<int64_t>(values.nbytes()));
}

py::list
groupChannelNames(const Group& g)
{
    py::list names;
    CirrexFrameData::PGroup& group = g.group();
    for (int ch = 0; ch < kNumParticleChannelIds; ++ch) {
        // Lists channels that hold data, in identifier order.
        if (group.channelHasData(ch)) names.append(particleChannelName(ch));
    }
    return names;
}

py::list
frameGroups(const py::object& self)
{
    py::list out;
    FrameHandle& h = self.cast<FrameHandle&>();
    // Each Group carries self, so the list keeps the frame alive.
    for (int i = 0; i < h.frame().groups.count; ++i) out.append(Group{self, i});
    return out;
}

// ---------------------------------------------------------------------------------------
// Conversion progress

struct ProgressContext
{
    // None when no progress callback was given; reportProgress then returns true without taking
    // the interpreter lock.
    py::object callback;
    // The callback's exception is stored here and re-raised after the converter returns and the
    // lock is held again, instead of unwinding through the converter.
    std::exception_ptr error;
};

bool
reportProgress(void* context, int64_t k, int64_t total, const char* source, const char* destination, bool ok)
{
    auto* p = static_cast<ProgressContext*>(context);
    if (p->callback.is_none()) return true;
    // The converter runs with the interpreter lock released (see the convert binding), so the lock
    // is taken only around the callback.
    py::gil_scoped_acquire gil;
    try {
        p->callback(k, total, source, destination, ok);
        return true;
    } catch (...) {
        // Any exception from the callback stops the conversion: returning false ends the frame
        // loop, per ConvertProgress.
        p->error = std::current_exception();
        return false;
    }
}

int
bitsOf(const py::object& bits)
{
    // None gives 0, which saveFrame and convert treat as keeping the writer's own setting (bits <=
    // 0).
    if (bits.is_none()) return 0;
    const long b = bits.cast<long>();
    // Values of 0 or 33 and beyond are refused, so 0 reaches the writers only from None.
    if (b < 1 || b > 32) throw py::value_error("bits must be from 1 to 32");
    return static_cast<int>(b);
}

std::string
mappingOf(const py::object& mapping)
{
    // None gives the empty string, which openFrame reads as the path's default mapping.
    return mapping.is_none() ? std::string() : mapping.cast<std::string>();
}

} // namespace

PYBIND11_MODULE(nexcache, m)
{
    m.doc() = "Frames of nex caches as numpy arrays: reading, writing and converting.";
    // Started before any binding can open or decode a frame.
    nexcache::initialiseCore();

    py::dict scope;
    scope["__name__"] = "nexcache";
    // Runs in a fresh dict with __name__ set, so the classes report nexcache as their module.
    py::exec(kExceptionSource, scope);
    // release() gives up ownership, so these references are never dropped, as the note on
    // gNexError requires.
    gNexError = py::object(scope["NexError"]).release();
    gArrayError = py::object(scope["ArrayError"]).release();
    m.attr("NexError") = gNexError;
    m.attr("ArrayError") = gArrayError;
    // Failure becomes NexError(code, message) and ArrayFailure becomes ArrayError(-1, message).
    // Any other exception leaves the lambda and goes to pybind11's remaining translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure& e) {
            // The instance is built first and raised as the value, so Python sees its code and
            // message attributes.
            py::object error = gNexError(e.code, e.what());
            PyErr_SetObject(gNexError.ptr(), error.ptr());
        } catch (const ArrayFailure& e) {
            py::object error = gArrayError(nexcache::kNoResultCode, e.what());
            PyErr_SetObject(gArrayError.ptr(), error.ptr());
        }
    });

    py::class_<Group>(m, "Group", "A particle group of a frame.")
        .def_property_readonly("name", [](const Group& g) { return std::string(g.group().name.c_str()); })
        .def_property_readonly("count", [](const Group& g) { return g.group().count; })
        .def_property_readonly("channels", &groupChannelNames, "Names of the particle channels the group holds.")
        .def_property_readonly(
            "positions", [](const Group& g) { return groupArray(g, kParticlePosition); },
            "Positions in voxel units as stored, (n, 3) float32; None without positions.")
        .def(
            "world_positions",
            [](const Group& g) -> py::object {
                py::object p = groupArray(g, kParticlePosition);
                if (p.is_none()) return p;
                const py::array_t<float> v = p.cast<py::array_t<float>>();
                // The inverse of world-to-voxel is voxel-to-world. A singular transform raises
                // NexError.
                const Matrix4 inv = inverse(toMatrix(g.handle().frame().transform));
                const py::ssize_t n = v.shape(0);
                py::array_t<double> out({n, static_cast<py::ssize_t>(3)});
                auto in = v.unchecked<2>();
                auto w = out.mutable_unchecked<2>();
                for (py::ssize_t i = 0; i < n; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        // Row vector times matrix: world = voxel @ inverse. For a transform of 2I
                        // with offset (1, 0, 0), voxel (3, 0, 0) gives 3*0.5 - 0.5 = 1.
                        w(i, j) = in(i, 0) * inv[0][j] + in(i, 1) * inv[1][j] + in(i, 2) * inv[2][j] + inv[3][j];
                    }
                }
                return std::move(out);
            },
            "Positions in world space, (n, 3) float64.")
        .def(
            "__getitem__",
            [](const Group& g, const py::object& key) {
                const int ch = particleChannel(key);
                // An unknown key and a channel the group lacks both raise KeyError naming the
                // group.
                py::object a = ch < 0 ? py::none() : groupArray(g, ch);
                if (a.is_none()) throw py::key_error("no particle channel " + keyText(key) + " in group " + g.group().name.c_str());
                return a;
            },
            "A particle channel by name (\"v\", \"id\", ...) or identifier, as a read-only array.")
        .def("__setitem__", &groupSetItem)
        .def("__contains__",
             [](const Group& g, const py::object& key) {
                 const int ch = particleChannel(key);
                 // True only for a known key whose channel holds data in this group.
                 return ch >= 0 && g.group().channelHasData(ch);
             })
        .def("__repr__", [](const Group& g) {
            return "<nexcache.Group '" + std::string(g.group().name.c_str()) + "' of " +
                   std::to_string(g.group().count) + " particles>";
        });

    py::class_<FrameHandle>(m, "Frame", "One frame of a cache.")
        .def_static(
            "new",
            [](const py::object& resolution, const py::object& transform) {
                // Any sequence convertible to integers is accepted, in (nx, ny, nz) order.
                const std::vector<long> r = resolution.cast<std::vector<long>>();
                if (r.size() != 3) throw ArrayFailure("a resolution is three sizes (nx, ny, nz)");
                int32_t res[3];
                for (int a = 0; a < 3; ++a) {
                    // Each size must be from 1 to INT32_MAX.
                    if (r[a] <= 0 || r[a] > INT32_MAX) throw ArrayFailure("a resolution needs three positive sizes");
                    res[a] = static_cast<int32_t>(r[a]);
                }
                // Identity in the frame's form: rows (1,0,0), (0,1,0), (0,0,1) and offset 0.
                float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
                if (!transform.is_none()) fromTransform(transform, t);
                // pybind11 takes the unique_ptr, so the registry reference is released when the
                // Frame object is collected.
                return nexcache::newFrame(res, t);
            },
            py::arg("resolution"), py::arg("transform") = py::none(),
            "An empty frame of resolution (nx, ny, nz) and a 4x4 world-to-voxel transform "
            "(voxel = world @ transform; identity when not given).")
        .def_property_readonly("resolution",
                               [](FrameHandle& h) {
                                   const int32_t* r = h.frame().resolution;
                                   // Ordered (nx, ny, nz), the reverse of channel array shapes.
                                   return py::make_tuple(r[0], r[1], r[2]);
                               })
        .def_property_readonly(
            "transform", [](FrameHandle& h) { return toArray(toMatrix(h.frame().transform)); },
            "The 4x4 world-to-voxel matrix: voxel = world @ transform.")
        .def_property_readonly(
            "inverse_transform", [](FrameHandle& h) { return toArray(inverse(toMatrix(h.frame().transform))); },
            "The 4x4 voxel-to-world matrix: world = voxel @ inverse_transform.")
        .def_property_readonly(
            "voxel_size",
            [](FrameHandle& h) {
                const Matrix4 inv = inverse(toMatrix(h.frame().transform));
                double s[3];
                // The length of each row of the inverse's linear part is the world distance of one
                // voxel step along that axis. A transform of 2I gives (0.5, 0.5, 0.5).
                for (int a = 0; a < 3; ++a) s[a] = std::sqrt(inv[a][0] * inv[a][0] + inv[a][1] * inv[a][1] + inv[a][2] * inv[a][2]);
                return py::make_tuple(s[0], s[1], s[2]);
            },
            "World size of a voxel along x, y and z.")
        .def_property(
            "frame_number", [](FrameHandle& h) { return h.frame().frameNumber; },
            [](FrameHandle& h, int32_t n) { h.frame().frameNumber = n; })
        .def_property(
            "time_step", [](FrameHandle& h) { return h.frame().timeStep; },
            [](FrameHandle& h, float t) { h.frame().timeStep = t; })
        .def_property_readonly("path", [](FrameHandle& h) { return std::string(h.frame().sourcePath.c_str()); })
        .def_property_readonly("header_only", &FrameHandle::headerOnly)
        .def_property_readonly("channels", &channelNames, "Native names of the grid channels present.")
        .def_property_readonly("groups", &frameGroups, "The particle groups.")
        .def(
            "group",
            [](const py::object& self, const std::string& name) {
                FrameHandle& h = self.cast<FrameHandle&>();
                for (int i = 0; i < h.frame().groups.count; ++i) {
                    // Returns the first group of that name; later groups with the same name are
                    // reached only through groups.
                    if (name == h.frame().groups[i].name.c_str()) return Group{self, i};
                }
                throw py::key_error("no particle group named '" + name + "'");
            },
            py::arg("name"))
        .def(
            "add_group",
            [](const py::object& self, const std::string& name, const py::array& positions) {
                // Shape and count are checked before addGroup, so a refused array adds no group.
                // The count must also fit int32.
                if (positions.ndim() != 2 || positions.shape(1) != 3 || positions.shape(0) > INT32_MAX) {
                    throw ArrayFailure("positions are an array of shape (n, 3), not " + shapeText(positions));
                }
                // Called only for its dtype check, before the group exists, so an integer array
                // adds no group; the converted result is discarded.
                asFloat32(positions, "positions");
                FrameHandle& h = self.cast<FrameHandle&>();
                Group g{self, h.addGroup(name, static_cast<int32_t>(positions.shape(0)))};
                // groupSetItem checks the shape against the new count, converts again, and stores
                // the positions.
                groupSetItem(g, py::str("P"), positions);
                return g;
            },
            py::arg("name"), py::arg("positions"), "Adds a particle group of positions (n, 3) in voxel units.")
        .def("__getitem__", &frameGetItem,
             "A grid channel by native name (\"Smoke_cir\" or \"Smoke\") or identifier: a read-only "
             "float32 array of shape (nz, ny, nx) over the frame's decoded voxels.")
        .def("__setitem__", &frameSetItem)
        .def("__contains__",
             [](FrameHandle& h, const py::object& key) {
                 const int ch = gridChannel(key);
                 // True only for a known key whose channel the frame holds.
                 return ch >= 0 && h.frame().hasChannel(ch) != 0;
             })
        .def(
            "save",
            [](FrameHandle& h, const std::string& path, const py::object& bits) {
                // bits is validated while the lock is held; writing runs without it.
                const int b = bitsOf(bits);
                py::gil_scoped_release nogil;
                nexcache::saveFrame(h, path, b);
            },
            py::arg("path"), py::arg("bits") = py::none(),
            "Writes the frame: .nex (bits quantises grid channels that need encoding; 20 or more "
            "keeps exact floats) or .vdb. A '#' run in path is replaced by the frame number.")
        .def("__repr__", [](FrameHandle& h) {
            const CirrexFrameData& f = h.frame();
            // Resolution is shown nx x ny x nz, and the source path is added only when the frame
            // came from a file.
            return "<nexcache.Frame " + std::to_string(f.resolution[0]) + "x" + std::to_string(f.resolution[1]) + "x" +
                   std::to_string(f.resolution[2]) + " frame " + std::to_string(f.frameNumber) +
                   (f.sourcePath.empty() ? std::string() : " from " + std::string(f.sourcePath.c_str())) + ">";
        });

    m.def(
        "open",
        [](const std::string& path, const py::object& mapping, bool headerOnly) {
            // The mapping is read while the lock is held. The handle returned becomes a Frame
            // after the lock is taken again when nogil ends.
            const std::string map = mappingOf(mapping);
            py::gil_scoped_release nogil;
            return nexcache::openFrame(path, map, headerOnly);
        },
        py::arg("path"), py::arg("mapping") = py::none(), py::arg("header_only") = false,
        "Reads one frame file. mapping is a channel-mapping string for foreign formats.");
    m.def(
        "load",
        [](const std::string& pattern, const py::object& frame, const py::object& mapping, bool headerOnly) {
            const double position = frame.cast<double>();
            // Any number is accepted as long as it is a whole number: 12.0 loads frame 12, while
            // 12.5, inf and NaN are refused.
            if (!std::isfinite(position) || position != std::floor(position)) {
                throw Failure(nexcache::kNoResultCode,
                              "frame " + py::str(frame).cast<std::string>() +
                                  " lies between two frames, and this build cannot blend frames");
            }
            // Keeps the conversion to int within range.
            if (std::fabs(position) > INT32_MAX) throw py::value_error("frame number out of range");
            const std::string path = nexcache::framePath(pattern, static_cast<int>(position));
            const std::string map = mappingOf(mapping);
            py::gil_scoped_release nogil;
            return nexcache::openFrame(path, map, headerOnly);
        },
        py::arg("pattern"), py::arg("frame"), py::arg("mapping") = py::none(), py::arg("header_only") = false,
        "Reads frame `frame` of a frame-numbered pattern (a run of '#' stands for the number), "
        "named as nexconvert names it.");
    m.def(
        "convert",
        [](const std::string& source, const std::string& destination, int start, const py::object& end,
           const py::object& progress, const py::object& bits, const py::object& mapping) {
            // Lives on this stack frame for the whole convert call, which is the only place
            // reportProgress uses it.
            ProgressContext context{progress, nullptr};
            const int b = bitsOf(bits);
            const std::string map = mappingOf(mapping);
            const bool single = end.is_none();
            // end None selects one-file-to-one-file mode, with last set to -1.
            const int last = single ? -1 : end.cast<int>();
            std::vector<std::string> written;
            std::exception_ptr failure;
            {
                py::gil_scoped_release nogil;
                try {
                    written = nexcache::convert(source, destination, start, last, single, map, b, &reportProgress,
                                                &context);
                } catch (...) {
                    // Caught inside the released scope and re-raised only after the lock is held
                    // again.
                    failure = std::current_exception();
                }
            }
            // A callback's exception takes priority, so an error or interrupt raised in progress
            // surfaces instead of the list of failed frames.
            if (context.error) std::rethrow_exception(context.error);
            if (failure) std::rethrow_exception(failure);
            return written;
        },
        py::arg("source"), py::arg("destination"), py::arg("start") = 0, py::arg("end") = py::none(),
        py::arg("progress") = py::none(), py::arg("bits") = py::none(), py::arg("mapping") = py::none(),
        "Converts frames start to end of the source pattern into the destination pattern as "
        "nexconvert does (end None: one file to one file). progress(k, total, source, "
        "destination, ok) is called after every frame. Returns the paths written; raises "
        "NexError naming the frames that failed.");
    // The same list the module searched when it bound the plug-ins at import.
    m.def("plugin_dirs", &nexcache::pluginDirectories,
          "Directories searched for the format plug-ins (NEXCACHE_PLUGIN_PATH first).");
}
