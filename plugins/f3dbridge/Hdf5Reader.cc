// Field3D's layout in HDF5 files, read through libhdf5's C API.
//
//   /                         attribute version_number (int32 x 3)
//     <partition>.<n>         group; partitions are visited in name order, as Field3D does
//       mapping               mapping_type (string); MatrixFieldMapping: either the 16
//                             doubles "MatrixFieldMapping data" (old files) or
//                             num_time_samples, time_<k> (float x 1), matrix_<k> (double 4x4)
//       <layer>               group with class_type "field3d_layer", class_name, version (1),
//                             extents and data_window (int32 x 6, inclusive min then max),
//                             components, bits_per_component:
//         DenseField          "data": every voxel of the data window (x fastest, vector
//                             components interleaved); half values are int16 bit patterns
//         SparseField         block_order, block_res, num_blocks, num_occupied_blocks;
//                             "block_is_allocated_data" (int8 per block),
//                             "block_empty_value_data" (a value per block), "data"
//                             [allocated blocks][values per block], absent without blocks
//         MACField            u_data, v_data, w_data: scalar face values per component
//
// libhdf5 prints nothing: its automatic error printing is off during every call into it (and
// put back afterwards, for hosts that use the library themselves). Every attribute's class,
// rank and size is checked before it is read. Only hard links are followed, and only data
// that lies in the file itself is read: datasets with external storage, virtual datasets and
// filters that would load code from plug-in directories are refused.
#include "plugins/f3dbridge/ContainerReader.h"
#include "plugins/f3dbridge/Placement.h"
#include "plugins/f3dbridge/VoxelDecode.h"

#include <algorithm>
#include <cstring>
#include <hdf5.h>
#include <zlib.h>

namespace f3d {
namespace detail {

namespace {

/// Values read from a dataset in one call while converting in batches.
constexpr int64_t kBatchValues = int64_t{1} << 23;
/// Strings longer than this are taken as damage.
constexpr size_t kMaxStringBytes = 1 << 16;

/// An HDF5 identifier closed with its own close call.
class Id
{
public:
    using Close = herr_t (*)(hid_t);
    Id() = default;
    // Takes ownership of id and calls close on it exactly once, from reset or the destructor. Only
    // a non-negative id is closed, so the result of a failed libhdf5 call, which is negative, can
    // be wrapped directly and simply tests invalid.
    Id(hid_t id, Close close) : mId(id), mClose(close) {}
    ~Id() { reset(); }
    // The source is left at -1, so only the new owner closes the identifier.
    Id(Id&& other) noexcept : mId(other.mId), mClose(other.mClose) { other.mId = -1; }
    Id& operator=(Id&& other) noexcept
    {
        // Without this self-move check, reset() would close the identifier that is about to be
        // kept.
        if (this != &other) {
            reset();
            mId = other.mId;
            mClose = other.mClose;
            other.mId = -1;
        }
        return *this;
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;

    hid_t get() const { return mId; }
    // libhdf5 identifiers are negative on failure, so this test covers every open call wrapped
    // here.
    bool valid() const { return mId >= 0; }
    // Safe to call repeatedly: the first call closes, later calls only store -1 again.
    void reset()
    {
        if (mId >= 0 && mClose != nullptr) mClose(mId);
        mId = -1;
    }

private:
    hid_t mId = -1;
    Close mClose = nullptr;
};

/// Turns libhdf5's automatic error printing off for the current thread while alive.
class Quiet
{
public:
    Quiet()
    {
        // Saves the handler that was installed before turning printing off. If the query fails,
        // mSaved stays false and the destructor restores nothing.
        mSaved = H5Eget_auto2(H5E_DEFAULT, &mFunc, &mData) >= 0;
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~Quiet()
    {
        // Puts back exactly the handler and client data found at construction, so a host that
        // prints HDF5 errors itself keeps doing so after each call.
        if (mSaved) H5Eset_auto2(H5E_DEFAULT, mFunc, mData);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    H5E_auto2_t mFunc = nullptr;
    void* mData = nullptr;
    bool mSaved = false;
};

herr_t
innermostError(unsigned n, const H5E_error2_t* err, void* data)
{
    // Keeps only the description of entry 0, the first entry the walk visits. A returned 0 lets
    // the walk go on over the remaining entries without changing the text.
    if (n == 0 && err != nullptr && err->desc != nullptr) *static_cast<std::string*>(data) = err->desc;
    return 0;
}

/// What libhdf5 said last (the innermost entry of its error stack), then clears the stack.
std::string
hdf5Says()
{
    std::string text;
    // The walk only reads the stack; the clear that follows keeps the next failure's message from
    // showing this failure's entries.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, innermostError, &text);
    H5Eclear2(H5E_DEFAULT);
    // Returns either nothing or a parenthesised suffix, so callers can append it to any message
    // unconditionally.
    return text.empty() ? std::string() : " (HDF5: " + text + ")";
}

/// The names of the hard links of a group, in name order.
herr_t
collectHardLink(hid_t, const char* name, const H5L_info_t* info, void* data)
{
    // Soft and external links are skipped here. That is what keeps every later open within this
    // file's own objects.
    if (info != nullptr && info->type == H5L_TYPE_HARD)
        static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
}

bool
hardLinks(hid_t group, std::vector<std::string>& names)
{
    names.clear();
    // Iterates by name index in increasing order, which gives name order. A negative result means
    // the iteration itself failed and is reported as false; names may then hold a partial list.
    return H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, collectHardLink, &names) >= 0;
}

bool
isHardLink(hid_t group, const char* name)
{
    // The existence check comes first because asking for the info of a missing link would fail and
    // push an entry onto the error stack.
    if (H5Lexists(group, name, H5P_DEFAULT) <= 0) return false;
    H5L_info_t info;
    return H5Lget_info(group, name, &info, H5P_DEFAULT) >= 0 && info.type == H5L_TYPE_HARD;
}

/// Opens the group that a hard link names; invalid when it is not one.
Id
openGroup(hid_t parent, const char* name)
{
    // Goes through H5Oopen first so that a hard link to a dataset or datatype gives an invalid Id
    // instead of a failed H5Gopen2. The probe object is closed when this function returns.
    if (!isHardLink(parent, name)) return Id();
    Id object(H5Oopen(parent, name, H5P_DEFAULT), H5Oclose);
    if (!object.valid() || H5Iget_type(object.get()) != H5I_GROUP) return Id();
    return Id(H5Gopen2(parent, name, H5P_DEFAULT), H5Gclose);
}

/// Reads attributes of one object; a failure leaves the reason in problem().
class Attributes
{
public:
    // Does not own object: the group or dataset must outlive this reader.
    explicit Attributes(hid_t object) : mObject(object) {}

    // A negative answer from H5Aexists, an error, counts as absent.
    bool has(const char* name) const { return H5Aexists(mObject, name) > 0; }

    // Each reader checks class and shape, then lets H5Aread convert to the native type. For
    // example, a 64-bit integer attribute is read into int, while a float attribute is refused
    // here.
    bool integers(const char* name, int count, int* out)
    {
        return numbers(name, H5T_INTEGER, 1, count, H5T_NATIVE_INT, out);
    }
    bool floats(const char* name, int count, float* out)
    {
        return numbers(name, H5T_FLOAT, 1, count, H5T_NATIVE_FLOAT, out);
    }
    bool doubles(const char* name, int count, double* out)
    {
        return numbers(name, H5T_FLOAT, 1, count, H5T_NATIVE_DOUBLE, out);
    }
    // A 4 x 4 double matrix: numbers() is called with rank 2 and extent 4, which requires dims of
    // exactly 4 x 4.
    bool matrix(const char* name, double out[4][4])
    {
        return numbers(name, H5T_FLOAT, 2, 4, H5T_NATIVE_DOUBLE, &out[0][0]);
    }

    bool string(const char* name, std::string& out)
    {
        Id attribute, type, space;
        if (!open(name, H5T_STRING, "a string", attribute, type)) return false;
        // A variable-length string is refused. So is a negative result from the query, since only
        // an answer of exactly 0 passes.
        const htri_t variable = H5Tis_variable_str(type.get());
        const size_t size = H5Tget_size(type.get());
        // Zero-length strings and anything over kMaxStringBytes (65536 bytes) count as damage,
        // which bounds the buffer allocated below.
        if (variable != 0 || size == 0 || size > kMaxStringBytes) {
            return fail("has attribute '" + std::string(name) + "' that is not a fixed-length string");
        }
        space = Id(H5Aget_space(attribute.get()), H5Sclose);
        // Exactly one element: a scalar space or a one-element simple space passes, and an array
        // of strings does not.
        if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 1) {
            return fail("has attribute '" + std::string(name) + "' that is not a single string");
        }
        // The memory type is one byte longer than the stored size and null-terminated. For a
        // stored size of 5, the read fills 6 bytes, the last being a terminator even when the
        // stored text uses all 5.
        Id memory(H5Tcopy(H5T_C_S1), H5Tclose);
        if (!memory.valid() || H5Tset_size(memory.get(), size + 1) < 0 ||
            H5Tset_strpad(memory.get(), H5T_STR_NULLTERM) < 0) {
            return fail("has attribute '" + std::string(name) + "' that cannot be read" + hdf5Says());
        }
        std::vector<char> text(size + 1, '\0');
        if (H5Aread(attribute.get(), memory.get(), text.data()) < 0) {
            return fail("has attribute '" + std::string(name) + "' that cannot be read" + hdf5Says());
        }
        // Forces a terminator whatever H5Aread wrote, so the assignment below never reads past the
        // buffer.
        text[size] = '\0';
        // Copies up to the first NUL, so padding in a stored string does not reach the caller.
        out = text.data();
        return true;
    }

    const std::string& problem() const { return mProblem; }

private:
    bool open(const char* name, H5T_class_t typeClass, const char* expected, Id& attribute, Id& type)
    {
        // Checking existence first gives a specific message and leaves libhdf5's error stack
        // untouched for a merely absent attribute.
        if (!has(name)) return fail("has no attribute '" + std::string(name) + "'");
        attribute = Id(H5Aopen(mObject, name, H5P_DEFAULT), H5Aclose);
        if (!attribute.valid())
            return fail("has attribute '" + std::string(name) + "' that cannot be opened" + hdf5Says());
        type = Id(H5Aget_type(attribute.get()), H5Tclose);
        // The class must match exactly: an integer stored where a float is expected is damage, not
        // converted.
        if (!type.valid() || H5Tget_class(type.get()) != typeClass) {
            return fail("has attribute '" + std::string(name) + "' that is not " + expected);
        }
        return true;
    }

    bool numbers(const char* name, H5T_class_t typeClass, int rank, int extent, hid_t memoryType, void* out)
    {
        Id attribute, type;
        if (!open(name, typeClass, typeClass == H5T_INTEGER ? "an integer" : "a float", attribute, type))
            return false;
        Id space(H5Aget_space(attribute.get()), H5Sclose);
        hsize_t dims[2] = {0, 0};
        // Requires a simple dataspace of the given rank. A scalar space is refused even when one
        // value is asked for. Rank 1 needs extent values, for example 6 for "extents". Rank 2
        // needs extent x extent.
        const bool shaped = space.valid() && H5Sget_simple_extent_type(space.get()) == H5S_SIMPLE &&
                            H5Sget_simple_extent_ndims(space.get()) == rank &&
                            H5Sget_simple_extent_dims(space.get(), dims, nullptr) == rank &&
                            dims[0] == hsize_t(extent) && (rank == 1 || dims[1] == hsize_t(extent));
        if (!shaped) {
            return fail("has attribute '" + std::string(name) + "' of the wrong shape (" +
                        (rank == 1 ? std::to_string(extent) + " values" : std::string("4 x 4 values")) +
                        " expected)");
        }
        if (H5Aread(attribute.get(), memoryType, out) < 0) {
            return fail("has attribute '" + std::string(name) + "' that cannot be read" + hdf5Says());
        }
        return true;
    }

    // Overwrites the previous problem, so problem() always describes the latest failed read.
    bool fail(const std::string& problem)
    {
        mProblem = problem;
        return false;
    }

    hid_t mObject;
    std::string mProblem;
};

/// The value type that a dataset's stored type gives: a 16-bit integer is half, 32- and
/// 64-bit floats are float and double.
bool
storedValueType(hid_t type, ValueType& valueType)
{
    // Decides from class and byte size alone. A 2-byte integer of either sign is taken as half bit
    // patterns, and any other size, such as a 4-byte integer, is refused.
    const H5T_class_t typeClass = H5Tget_class(type);
    const size_t size = H5Tget_size(type);
    if (typeClass == H5T_INTEGER && size == 2) valueType = ValueType::kHalf;
    else if (typeClass == H5T_FLOAT && size == 4) valueType = ValueType::kFloat;
    else if (typeClass == H5T_FLOAT && size == 8) valueType = ValueType::kDouble;
    else return false;
    return true;
}

/// A dataset opened for reading, with its shape and the memory type that reads its values
/// unchanged (half values as their bit patterns, of the stored signedness).
struct Dataset
{
    Id id;
    Id type;
    // A predefined native type, never closed; set only when the dataset was opened with
    // holdsValues.
    hid_t memoryType = -1;
    ValueType valueType = ValueType::kFloat;
    int rank = 0;
    // Filled for rank 1 or 2 only; dims[1] stays 0 for a 1-D dataset.
    hsize_t dims[2] = {0, 0};
    /// Chunked along the first axis only (whole rows of a 2-D dataset), deflate as the only
    /// filter, values stored exactly as they are held in memory: the chunks can be inflated
    /// on the jobs instead of inside H5Dread.
    bool deflatedChunks = false;
    // The chunk dimensions, meaningful only when deflatedChunks is set.
    hsize_t chunk[2] = {0, 0};
};

const char*
filterName(H5Z_filter_t filter)
{
    // Names the filters built into libhdf5. Any other identifier gives nullptr, which openDataset
    // refuses before libhdf5 could look for a plug-in to decode it.
    switch (filter) {
    case H5Z_FILTER_DEFLATE:
        return "deflate";
    case H5Z_FILTER_SHUFFLE:
        return "shuffle";
    case H5Z_FILTER_FLETCHER32:
        return "fletcher32";
    case H5Z_FILTER_SZIP:
        return "szip";
    case H5Z_FILTER_NBIT:
        return "nbit";
    case H5Z_FILTER_SCALEOFFSET:
        return "scaleoffset";
    default:
        return nullptr;
    }
}

/// Opens dataset name of group and checks that its data lies in this file and passes only
/// libhdf5's own filters, and (holdsValues) that it holds half, float or double values; sets
/// problem and returns false otherwise.
bool
openDataset(hid_t group, const char* name, Dataset& dataset, ErrorCode& code, std::string& problem,
            bool holdsValues = true)
{
    // code tracks the stage: kDamaged while the object itself is checked, kUnsupported while
    // storage features are checked, then kDamaged again. Each early return therefore carries the
    // kind that matches its problem.
    code = ErrorCode::kDamaged;
    if (!isHardLink(group, name)) {
        problem = "has no dataset '" + std::string(name) + "'";
        return false;
    }
    Id object(H5Oopen(group, name, H5P_DEFAULT), H5Oclose);
    // The type test goes through a generic object open, so a group named like a dataset is
    // reported instead of failing inside H5Dopen2. The probe is closed before the real open.
    if (!object.valid() || H5Iget_type(object.get()) != H5I_DATASET) {
        problem = "has '" + std::string(name) + "' that is not a dataset" + hdf5Says();
        return false;
    }
    object.reset();
    dataset.id = Id(H5Dopen2(group, name, H5P_DEFAULT), H5Dclose);
    if (!dataset.id.valid()) {
        problem = "has dataset '" + std::string(name) + "' that cannot be opened" + hdf5Says();
        return false;
    }
    Id create(H5Dget_create_plist(dataset.id.get()), H5Pclose);
    if (!create.valid()) {
        problem = "has dataset '" + std::string(name) + "' without storage properties" + hdf5Says();
        return false;
    }
    code = ErrorCode::kUnsupported;
    const H5D_layout_t layout = H5Pget_layout(create.get());
    // Any layout other than these three, such as a virtual dataset, is refused before a read could
    // follow it into other files.
    if (layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED && layout != H5D_COMPACT) {
        problem = "has dataset '" + std::string(name) + "' stored as a view of other datasets";
        return false;
    }
    if (H5Pget_external_count(create.get()) != 0) {
        problem = "has dataset '" + std::string(name) + "' stored in files of its own";
        return false;
    }
    const int filters = H5Pget_nfilters(create.get());
    // Starts true only when there is exactly one filter, and the loop keeps it true only if that
    // filter is deflate. Shuffle plus deflate therefore still reads, but through H5Dread.
    bool deflateOnly = filters == 1;
    for (int f = 0; f < filters; ++f) {
        unsigned flags = 0, config = 0;
        size_t elements = 0;
        char label[64];
        const H5Z_filter_t filter = H5Pget_filter2(create.get(), static_cast<unsigned>(f), &flags, &elements,
                                                   nullptr, sizeof label, label, &config);
        if (filterName(filter) == nullptr) {
            problem = "has dataset '" + std::string(name) + "' compressed by filter " +
                      std::to_string(filter) + ", which is not one of libhdf5's own";
            return false;
        }
        deflateOnly = deflateOnly && filter == H5Z_FILTER_DEFLATE;
    }
    // From here on, failures concern the dataset's type or shape and count as damage.
    code = ErrorCode::kDamaged;
    dataset.type = Id(H5Dget_type(dataset.id.get()), H5Tclose);
    Id space(H5Dget_space(dataset.id.get()), H5Sclose);
    if (!dataset.type.valid() || !space.valid()) {
        problem = "has dataset '" + std::string(name) + "' without type or shape" + hdf5Says();
        return false;
    }
    dataset.rank = H5Sget_simple_extent_ndims(space.get());
    // Rank 0 (scalar) and ranks above 2 are refused. rank is also reported in the message when the
    // dims query fails.
    if (dataset.rank < 1 || dataset.rank > 2 ||
        H5Sget_simple_extent_dims(space.get(), dataset.dims, nullptr) < 0) {
        problem =
            "has dataset '" + std::string(name) + "' of " + std::to_string(dataset.rank) + " dimensions";
        return false;
    }
    // Used for the block flags, which are integers: the shape is checked, and the value type is
    // left to the caller.
    if (!holdsValues) return true;
    if (!storedValueType(dataset.type.get(), dataset.valueType)) {
        code = ErrorCode::kUnsupported;
        problem = "has dataset '" + std::string(name) + "' of values that are neither half, float nor double";
        return false;
    }
    if (dataset.valueType == ValueType::kHalf) {
        // Half values are read as 16-bit integers of the stored signedness, so the bit patterns
        // arrive unchanged for decoding.
        dataset.memoryType =
            H5Tget_sign(dataset.type.get()) == H5T_SGN_NONE ? H5T_NATIVE_USHORT : H5T_NATIVE_SHORT;
    } else {
        dataset.memoryType = dataset.valueType == ValueType::kFloat ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    }
    // Direct chunk reading requires several things at once: chunked layout, deflate only, a stored
    // type equal to the memory type (so no byte-order or size conversion is skipped), a positive
    // first chunk dimension, and, for 2-D data, chunks spanning whole rows. Rows of 512 values in
    // 8 x 512 chunks qualify; 8 x 256 chunks do not.
    if (layout == H5D_CHUNKED && deflateOnly && H5Tequal(dataset.type.get(), dataset.memoryType) > 0 &&
        H5Pget_chunk(create.get(), dataset.rank, dataset.chunk) == dataset.rank && dataset.chunk[0] > 0 &&
        (dataset.rank == 1 || dataset.chunk[1] == dataset.dims[1])) {
        dataset.deflatedChunks = true;
    }
    return true;
}

/// Reads values (1-D) or rows (2-D) [first, first + count) of a dataset whose chunks hold
/// whole rows and are only deflated: libhdf5 hands over the stored chunks, the jobs inflate
/// them. handled is false (and nothing is read) when a chunk was never written, so that
/// H5Dread supplies the fill value.
bool
readDeflatedChunks(const Dataset& dataset, uint64_t first, uint64_t count, unsigned char* dst, MTItems& items,
                   bool& handled, Error& error)
{
    // Stays true unless a chunk turns out to be unwritten, which is the only case that hands the
    // read back to H5Dread.
    handled = true;
    // Bytes per unit of first and count: one value for 1-D, one row for 2-D. A float row of 512
    // values gives 2048.
    const uint64_t unit = valueBytes(dataset.valueType) * (dataset.rank == 2 ? dataset.dims[1] : 1);
    const uint64_t perChunk = dataset.chunk[0];
    const uint64_t chunkBytes = perChunk * unit;
    // A stored chunk larger than deflate's worst case plus 64 bytes is taken as damage before
    // anything is allocated for it. For 2048 bytes, compressBound gives a little over 2048, so the
    // limit is roughly 2.1 KB.
    const uint64_t storedLimit = compressBound(static_cast<uLong>(chunkBytes)) + 64;
    const uint64_t firstChunk = first / perChunk;
    // Chunks touched by the range. For first 10, count 20 and 8 rows per chunk: firstChunk is 1,
    // the last row 29 lies in chunk 3, so 3 chunks. count is never 0 here because readRange
    // returns before calling.
    const uint64_t chunks = (first + count - 1) / perChunk - firstChunk + 1;

    struct Stored
    {
        std::unique_ptr<unsigned char[]> bytes;
        uint64_t size = 0;
        uint32_t mask = 0;
    };
    std::vector<Stored> stored(static_cast<size_t>(chunks));
    for (uint64_t c = 0; c < chunks; ++c) {
        const hsize_t offset[2] = {(firstChunk + c) * perChunk, 0};
        hsize_t size = 0;
        // A missing chunk or a failed size query clears the error stack and reports handled false.
        // Chunks already read are discarded, and H5Dread then reads the whole range, supplying
        // fill values.
        if (H5Dget_chunk_storage_size(dataset.id.get(), offset, &size) < 0 || size == 0) {
            H5Eclear2(H5E_DEFAULT);
            handled = false;
            return true;
        }
        if (size > storedLimit) {
            error.code = ErrorCode::kDamaged;
            error.message =
                "stores a chunk of " + std::to_string(chunkBytes) + " bytes in " + std::to_string(size);
            return false;
        }
        Stored& s = stored[static_cast<size_t>(c)];
        s.size = size;
        // Stored chunks are fetched one by one on this thread. Only the inflating below runs on
        // the jobs, which touch no libhdf5 state.
        s.bytes = tryAllocate<unsigned char>(static_cast<int64_t>(size));
        if (!s.bytes) {
            error.code = ErrorCode::kOutOfMemory;
            error.message = "could not be read: out of memory";
            return false;
        }
        if (H5Dread_chunk(dataset.id.get(), H5P_DEFAULT, offset, &s.mask, s.bytes.get()) < 0) {
            error.code = ErrorCode::kDamaged;
            error.message = "could not be read" + hdf5Says();
            return false;
        }
    }
    // One scratch chunk per job, allocated the first time that job meets a partly covered chunk
    // and reused for later ones.
    std::vector<std::unique_ptr<unsigned char[]>> partial(static_cast<size_t>(items.jobCount()));
    FirstError failure;
    const bool ok = items.run(static_cast<int64_t>(chunks), [&](int64_t c, int job) {
        const Stored& s = stored[static_cast<size_t>(c)];
        const uint64_t chunkFirst = (firstChunk + static_cast<uint64_t>(c)) * perChunk;
        // The part of this chunk inside the range. For chunk 1 covering rows 8 to 16 and first 10,
        // lo is 10 and hi 16. The chunk is not whole, so it is inflated into scratch, and the rows
        // from offset 2 are copied to dst.
        const uint64_t lo = std::max(first, chunkFirst);
        const uint64_t hi = std::min(first + count, chunkFirst + perChunk);
        const bool whole = lo == chunkFirst && hi == chunkFirst + perChunk;
        // A whole chunk is inflated straight into its place in dst, without a copy.
        unsigned char* target = dst + (lo - first) * unit;
        if (!whole) {
            auto& buffer = partial[static_cast<size_t>(job)];
            if (!buffer) buffer = tryAllocate<unsigned char>(static_cast<int64_t>(chunkBytes));
            if (!buffer) {
                failure.record(ErrorCode::kOutOfMemory, "could not be read: out of memory");
                return false;
            }
            target = buffer.get();
        }
        // Bit 0 of the filter mask stands for the first filter, the only one here, deflate. When
        // it is set the chunk was stored raw and must be exactly one chunk long.
        if ((s.mask & 1u) != 0) {
            // The deflate filter was skipped for this chunk: stored as it is.
            if (s.size != chunkBytes) {
                failure.record(ErrorCode::kDamaged,
                               "stores an unfiltered chunk of " + std::to_string(s.size) + " bytes");
                return false;
            }
            std::memcpy(target, s.bytes.get(), static_cast<size_t>(chunkBytes));
        } else {
            uLongf length = static_cast<uLongf>(chunkBytes);
            // The inflated length must equal the chunk size exactly. A short result would leave
            // part of the target unwritten.
            if (uncompress(target, &length, s.bytes.get(), static_cast<uLong>(s.size)) != Z_OK ||
                length != chunkBytes) {
                failure.record(ErrorCode::kDamaged,
                               "has a chunk whose deflated data does not unpack to its " +
                                   std::to_string(chunkBytes) + " bytes");
                return false;
            }
        }
        if (!whole)
            std::memcpy(dst + (lo - first) * unit, target + (lo - chunkFirst) * unit, (hi - lo) * unit);
        return true;
    });
    // The recorded failure becomes the caller's error only when a job returned false.
    if (!ok) failure.copyTo(error);
    return ok;
}

/// Reads count values from value first of a 1-D dataset, or rows [first, first + count) of a
/// 2-D one, into dst.
bool
readRange(const Dataset& dataset, uint64_t first, uint64_t count, void* dst, MTItems& items, Error& error)
{
    // An empty range reads nothing. This also keeps readDeflatedChunks from computing first +
    // count - 1 with count 0.
    if (count == 0) return true;
    if (dataset.deflatedChunks) {
        bool handled = false;
        if (!readDeflatedChunks(dataset, first, count, static_cast<unsigned char*>(dst), items, handled,
                                error)) {
            return false;
        }
        // When handled is false, nothing useful was written, and the read falls through to libhdf5
        // below.
        if (handled) return true;
    }
    herr_t status;
    // A read of the whole first axis uses the full dataspaces and needs no selection.
    if (first == 0 && count == dataset.dims[0]) {
        status = H5Dread(dataset.id.get(), dataset.memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, dst);
    } else {
        // Selects count rows, or values, from first in the file, and a memory space of the same
        // extent, so dst receives them contiguously. For a 1-D dataset, H5Screate_simple reads
        // only extent[0].
        Id file(H5Dget_space(dataset.id.get()), H5Sclose);
        hsize_t start[2] = {first, 0};
        hsize_t extent[2] = {count, dataset.rank == 2 ? dataset.dims[1] : 1};
        Id memory(H5Screate_simple(dataset.rank, extent, nullptr), H5Sclose);
        status =
            !file.valid() || !memory.valid() ||
                    H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, start, nullptr, extent, nullptr) < 0
                ? -1
                : H5Dread(dataset.id.get(), dataset.memoryType, memory.get(), file.get(), H5P_DEFAULT, dst);
    }
    if (status < 0) {
        error.code = ErrorCode::kDamaged;
        error.message = "could not be read" + hdf5Says();
        return false;
    }
    return true;
}

/// The value type that bits_per_component selects (Field3D counts anything unknown as 32).
ValueType
valueTypeOfBits(int bits)
{
    // Only 16 and 64 are distinguished, so bits_per_component 8 or 24 lists as float. For dense
    // layers, listDense replaces the result with the stored type.
    return bits == 16 ? ValueType::kHalf : bits == 64 ? ValueType::kDouble : ValueType::kFloat;
}

const char*
valueTypeName(ValueType type)
{
    return type == ValueType::kHalf ? "half" : type == ValueType::kFloat ? "float" : "double";
}

// Lists layers on open and keeps the file open for later reads. mLayers is appended together with
// each entry of layers, so a layer's index names the groups to reopen for it.
class Hdf5Reader : public ContainerReader
{
public:
    bool open(const std::string& path, std::vector<LayerInfo>& layers, Error& error)
    {
        // Printing stays off for the whole open, including every listing call below.
        Quiet quiet;
        // Shared file caches often live on file systems without locks: lock where locks work.
        Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
        // Asks for locking, and to carry on without locks where the file system has locking
        // disabled. If the property list cannot be made, the default access is used.
        if (access.valid()) H5Pset_file_locking(access.get(), 1, 1);
        mFile =
            Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.valid() ? access.get() : H5P_DEFAULT), H5Fclose);
        if (!mFile.valid()) {
            // An open failure counts as damage, not as a foreign file, because the container was
            // already recognised from its first bytes before this reader is chosen.
            error.code = ErrorCode::kDamaged;
            error.message = "is an HDF5 file that cannot be opened (damaged or cut short)" + hdf5Says();
            return false;
        }
        Id root(H5Gopen2(mFile.get(), "/", H5P_DEFAULT), H5Gclose);
        std::vector<std::string> names;
        if (!root.valid() || !hardLinks(root.get(), names)) {
            error.code = ErrorCode::kDamaged;
            error.message = "has a root group that cannot be listed" + hdf5Says();
            return false;
        }
        // Partitions are visited in name order from hardLinks. The two Field3D metadata groups at
        // the root are not partitions.
        for (const std::string& name : names) {
            if (name == "field3d_global_metadata" || name == "field3d_group_membership") continue;
            Id partition = openGroup(root.get(), name.c_str());
            if (!partition.valid()) continue; // a dataset at the root: no partition
            // Only a partition that cannot be listed ends the open. A layer with a problem is
            // still listed, carrying that problem.
            if (!listPartition(partition.get(), name, layers, error)) return false;
        }
        return true;
    }

    bool readLayer(size_t index, const LayerInfo& layer, float* const* out, Error& error) override
    {
        Quiet quiet;
        // Partition and layer names recorded at listing. Groups are reopened by name on each read
        // instead of being held open.
        const Where& where = mLayers[index];
        Id partition = openGroup(mFile.get(), where.partition.c_str());
        Id group = partition.valid() ? openGroup(partition.get(), where.layer.c_str()) : Id();
        if (!group.valid()) {
            error.code = ErrorCode::kDamaged;
            error.message = "cannot be opened any more" + hdf5Says();
            return false;
        }
        // The kind decided at listing picks the reader. An unsupported kind falls to the error
        // after the switch.
        switch (layer.kind) {
        case FieldKind::kDense:
            return readDense(group.get(), layer, out, error);
        case FieldKind::kSparse:
            return readSparse(group.get(), layer, out, error);
        case FieldKind::kMac:
            return readMac(group.get(), layer, out, error);
        case FieldKind::kUnsupported:
            break;
        }
        error.code = ErrorCode::kUnsupported;
        error.message = "is of a kind this reader does not read";
        return false;
    }

private:
    struct Where
    {
        std::string partition;
        std::string layer;
    };

    bool listPartition(hid_t partition, const std::string& partitionName, std::vector<LayerInfo>& layers,
                       Error& error)
    {
        // Read once per partition and applied to each of its layers. A mapping that cannot be read
        // does not stop listing: its problem travels in the Mapping and reaches each layer through
        // placeLayer.
        const Mapping mapping = readMapping(partition);
        std::vector<std::string> names;
        if (!hardLinks(partition, names)) {
            error.code = ErrorCode::kDamaged;
            error.message = "has partition '" + partitionName + "' that cannot be listed" + hdf5Says();
            return false;
        }
        for (const std::string& name : names) {
            if (name == "mapping") continue;
            Id group = openGroup(partition, name.c_str());
            if (!group.valid()) continue;
            Attributes attributes(group.get());
            std::string classType;
            // A group without class_type, with one that is not a fixed-length string, or with
            // another value is passed over silently as not a layer.
            if (!attributes.has("class_type") || !attributes.string("class_type", classType) ||
                classType != "field3d_layer") {
                continue; // not a layer
            }
            LayerInfo layer;
            layer.partitionGroup = partitionName;
            layer.partition = partitionNameOf(partitionName);
            layer.name = name;
            // listLayer records problems in the layer instead of failing, so a damaged layer still
            // appears, with problem set.
            listLayer(group.get(), layer);
            placeLayer(mapping, layer);
            layers.push_back(std::move(layer));
            // Kept in step with layers, which readLayer relies on for its index.
            mLayers.push_back(Where{partitionName, name});
        }
        return true;
    }

    // Never fails itself: every outcome is a Mapping, whose code and problem say whether it can
    // place its layers.
    Mapping readMapping(hid_t partition)
    {
        Mapping mapping;
        auto damagedMapping = [&mapping](const std::string& problem) {
            mapping.code = ErrorCode::kDamaged;
            mapping.problem = "its partition's mapping " + problem;
            return mapping;
        };
        Id group = openGroup(partition, "mapping");
        if (!group.valid()) {
            mapping.code = ErrorCode::kDamaged;
            mapping.problem = "its partition has no mapping";
            return mapping;
        }
        Attributes attributes(group.get());
        if (!attributes.string("mapping_type", mapping.type)) return damagedMapping(attributes.problem());
        // Returned without reading any matrix.
        if (mapping.type == "NullFieldMapping") return mapping; // local space is the world
        // Any other type, for example FrustumFieldMapping, is not read and is marked as
        // unplaceable.
        if (mapping.type != "MatrixFieldMapping") return unplaceableMapping(mapping.type);
        if (attributes.has("MatrixFieldMapping data")) {
            // Files of Field3D before 1.3: one matrix of 16 doubles.
            if (!attributes.doubles("MatrixFieldMapping data", 16, &mapping.localToWorld[0][0])) {
                return damagedMapping(attributes.problem());
            }
            return mapping;
        }
        int count = 0;
        // num_time_samples must be a one-element integer attribute.
        if (!attributes.integers("num_time_samples", 1, &count)) return damagedMapping(attributes.problem());
        H5O_info_t info;
        // Each sample needs two attributes of its own, so a count above the group's attribute
        // total is damage. This is also checked before the vector is sized: a count of one billion
        // on a group with 5 attributes is refused instead of allocated.
        if (count < 0 || H5Oget_info(group.get(), &info) < 0 ||
            static_cast<hsize_t>(count) > info.num_attrs) {
            return damagedMapping("claims " + std::to_string(count) + " time samples");
        }
        std::vector<MatrixSample> samples(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::string k = std::to_string(i);
            if (!attributes.floats(("time_" + k).c_str(), 1, &samples[i].time) ||
                !attributes.matrix(("matrix_" + k).c_str(), samples[i].matrix)) {
                return damagedMapping(attributes.problem());
            }
        }
        // Reduces the samples to the single matrix kept as localToWorld, failing only as the
        // message says.
        if (!matrixAtTimeZero(samples, mapping.localToWorld))
            return damagedMapping("has a time that is not finite");
        return mapping;
    }

    // Stops at the first problem, which setProblem stores on the layer. Later fields keep their
    // defaults.
    void listLayer(hid_t group, LayerInfo& layer)
    {
        Attributes attributes(group);
        auto damaged = [&layer](const std::string& problem) {
            setProblem(layer, ErrorCode::kDamaged, problem);
        };
        if (!attributes.string("class_name", layer.className)) return damaged(attributes.problem());
        // classifyLayer sets the kind from className. When it returns false, listing stops with
        // whatever that call recorded.
        if (!classifyLayer(layer)) return;
        int version = 0, components = 0;
        int extents[6], dataWindow[6];
        if (!attributes.integers("version", 1, &version)) return damaged(attributes.problem());
        // The geometry attributes are read only for version 1. checkLayerHeader receives the
        // version, and the arrays are copied only in that case.
        if (version == 1 && (!attributes.integers("extents", 6, extents) ||
                             !attributes.integers("data_window", 6, dataWindow) ||
                             !attributes.integers("components", 1, &components))) {
            return damaged(attributes.problem());
        }
        for (int a = 0; a < 3 && version == 1; ++a) {
            layer.extents.min[a] = extents[a];
            layer.extents.max[a] = extents[a + 3];
            layer.dataWindow.min[a] = dataWindow[a];
            layer.dataWindow.max[a] = dataWindow[a + 3];
        }
        if (!checkLayerHeader(layer, version, components)) return;
        // Dense layers take their value type from the data; the others from this attribute
        // (dense layers of Field3D before 1.5 lack it).
        int bits = 32;
        if (layer.kind != FieldKind::kDense && !attributes.integers("bits_per_component", 1, &bits)) {
            return damaged(attributes.problem());
        }
        layer.valueType = valueTypeOfBits(bits);
        switch (layer.kind) {
        case FieldKind::kDense:
            return listDense(group, layer);
        case FieldKind::kSparse:
            return listSparse(group, attributes, layer);
        case FieldKind::kMac:
            return listMac(group, layer);
        case FieldKind::kUnsupported:
            break;
        }
    }

    /// Opens dataset name and checks it holds values of the layer's type; 1-D of `values`,
    /// or 2-D of rows x values.
    bool expectDataset(hid_t group, const char* name, LayerInfo& layer, uint64_t rows, uint64_t values,
                       bool twoDimensional, Dataset& dataset)
    {
        ErrorCode code;
        std::string problem;
        if (!openDataset(group, name, dataset, code, problem)) {
            setProblem(layer, code, problem);
            return false;
        }
        // A stored type other than the one the layer declares is damage.
        if (dataset.valueType != layer.valueType) {
            setProblem(layer, ErrorCode::kDamaged,
                       std::string("says its values are ") + valueTypeName(layer.valueType) +
                           " but dataset '" + name + "' holds " + valueTypeName(dataset.valueType));
            return false;
        }
        const bool shaped = twoDimensional
                                ? dataset.rank == 2 && dataset.dims[0] == rows && dataset.dims[1] == values
                                : dataset.rank == 1 && dataset.dims[0] == values;
        if (!shaped) {
            setProblem(layer, ErrorCode::kDamaged,
                       "has dataset '" + std::string(name) + "' of the wrong size for its data window");
            return false;
        }
        return true;
    }

    void listDense(hid_t group, LayerInfo& layer)
    {
        Dataset data;
        ErrorCode code;
        std::string problem;
        // Opened once to learn the stored value type, which is then adopted, so the comparison in
        // expectDataset only checks shape.
        if (!openDataset(group, "data", data, code, problem)) return setProblem(layer, code, problem);
        layer.valueType = data.valueType;
        const uint64_t values =
            static_cast<uint64_t>(layer.voxelCount()) * static_cast<uint64_t>(layer.components);
        expectDataset(group, "data", layer, 0, values, false, data);
    }

    void listSparse(hid_t group, Attributes& attributes, LayerInfo& layer)
    {
        auto damaged = [&layer](const std::string& problem) {
            setProblem(layer, ErrorCode::kDamaged, problem);
        };
        int order = 0, numBlocks = 0, occupied = 0;
        int blockRes[3];
        if (!attributes.integers("block_order", 1, &order) ||
            !attributes.integers("num_blocks", 1, &numBlocks) ||
            !attributes.integers("block_res", 3, blockRes) ||
            !attributes.integers("num_occupied_blocks", 1, &occupied)) {
            return damaged(attributes.problem());
        }
        const int64_t res[3] = {blockRes[0], blockRes[1], blockRes[2]};
        // The block attributes must agree with the data window and each other before any dataset
        // is opened.
        if (!checkBlockLayout(layer, order, numBlocks, res, occupied)) return;
        const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
        // The block layout over the data window: blocks of 2^order voxels per edge. For order 4,
        // each block is 16 voxels on a side.
        const BlockGrid grid(size, order);
        Dataset flags;
        ErrorCode code;
        std::string problem;
        if (!openDataset(group, "block_is_allocated_data", flags, code, problem, false)) {
            return setProblem(layer, code, problem);
        }
        // Any integer type of one value per block is accepted; readSparse later reads the flags as
        // signed char.
        if (H5Tget_class(flags.type.get()) != H5T_INTEGER || flags.rank != 1 ||
            flags.dims[0] != static_cast<hsize_t>(numBlocks)) {
            return damaged("has block flags that are not one integer per block");
        }
        // Values per stored row. For order 3 and a vector layer that is 512 voxels times 3, or
        // 1536.
        const uint64_t valuesPerBlock = static_cast<uint64_t>(grid.voxelsPerBlock) * layer.components;
        Dataset empties;
        if (!expectDataset(group, "block_empty_value_data", layer, 0,
                           static_cast<uint64_t>(numBlocks) * layer.components, false, empties)) {
            return;
        }
        // "data" is checked only when some block is occupied, because it is absent otherwise.
        if (occupied > 0) {
            Dataset data;
            expectDataset(group, "data", layer, static_cast<uint64_t>(occupied), valuesPerBlock, true, data);
        }
    }

    void listMac(hid_t group, LayerInfo& layer)
    {
        // MAC layers hold one face array per axis, so exactly 3 components are required.
        if (layer.components != 3) {
            setProblem(layer, ErrorCode::kDamaged,
                       "is a MAC layer of " + std::to_string(layer.components) + " component");
            return;
        }
        static const char* const names[3] = {"u_data", "v_data", "w_data"};
        // Faces along an axis number one more than voxels on that axis. For a window of 4 x 5 x 6,
        // u_data holds 5 x 5 x 6 = 150 values, and w_data 4 x 5 x 7 = 140.
        for (int axis = 0; axis < 3; ++axis) {
            uint64_t faces = 1;
            for (int a = 0; a < 3; ++a)
                faces *= static_cast<uint64_t>(layer.dataWindowSize(a) + (a == axis ? 1 : 0));
            Dataset dataset;
            if (!expectDataset(group, names[axis], layer, 0, faces, false, dataset)) return;
        }
    }

    /// Converts count voxels of src into out from voxel first on, in parallel pieces.
    static void convertParallel(MTItems& items, const unsigned char* src, const LayerInfo& layer,
                                int64_t first, int64_t count, float* const* out)
    {
        const size_t voxelBytes = valueBytes(layer.valueType) * static_cast<size_t>(layer.components);
        // Pieces of per voxels, with the last one shorter. For count 1000 and per 300 there are 4
        // pieces, the last of 100. first + at is each piece's voxel index in out.
        const int64_t per = pieceSize(count, items.jobCount());
        items.run((count + per - 1) / per, [&](int64_t piece, int) {
            const int64_t at = piece * per;
            convertVoxels(src + static_cast<size_t>(at) * voxelBytes, layer.valueType, layer.components,
                          std::min(per, count - at), out, first + at);
            return true;
        });
    }

    // Turns openDataset's code and problem into the caller's Error.
    bool openForRead(hid_t group, const char* name, Dataset& dataset, Error& error)
    {
        ErrorCode code;
        std::string problem;
        if (openDataset(group, name, dataset, code, problem)) return true;
        error.code = code;
        error.message = problem;
        return false;
    }

    bool readDense(hid_t group, const LayerInfo& layer, float* const* out, Error& error)
    {
        Dataset data;
        if (!openForRead(group, "data", data, error)) return false;
        const int64_t voxels = layer.voxelCount();
        const int components = layer.components;
        MTItems items;
        // A scalar float layer is read directly into out[0], with no buffer, since its stored
        // bytes already are the result.
        if (components == 1 && layer.valueType == ValueType::kFloat) {
            // Straight into the caller's array: nothing to convert.
            return readRange(data, 0, static_cast<uint64_t>(voxels), out[0], items, error);
        }
        // At most kBatchValues (8,388,608) values per batch, and at least one voxel. For a half
        // vector layer: 2,796,202 voxels, whose buffer is 16,777,212 bytes.
        const int64_t batch = std::min(voxels, std::max<int64_t>(1, kBatchValues / components));
        auto buffer = tryAllocate<unsigned char>(batch * components *
                                                 static_cast<int64_t>(valueBytes(layer.valueType)));
        if (!buffer) return outOfMemory(error);
        for (int64_t first = 0; first < voxels; first += batch) {
            const int64_t count = std::min(batch, voxels - first);
            // Offsets count values, and components interleave per voxel, so voxel first starts at
            // value first * components.
            if (!readRange(data, static_cast<uint64_t>(first * components),
                           static_cast<uint64_t>(count * components), buffer.get(), items, error)) {
                return false;
            }
            convertParallel(items, buffer.get(), layer, first, count, out);
        }
        return true;
    }

    bool readSparse(hid_t group, const LayerInfo& layer, float* const* out, Error& error)
    {
        const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
        const BlockGrid grid(size, layer.blockOrder);
        const int components = layer.components;
        const size_t valueSize = valueBytes(layer.valueType) * static_cast<size_t>(components);

        // Flags and empty values: one each per block, sizes checked when listed.
        Id flagsId(H5Dopen2(group, "block_is_allocated_data", H5P_DEFAULT), H5Dclose);
        // Sized from the block grid. The flag dataset's length was checked when the layer was
        // listed, so H5Dread fills exactly this.
        std::vector<signed char> flags(static_cast<size_t>(grid.count));
        if (!flagsId.valid() ||
            H5Dread(flagsId.get(), H5T_NATIVE_SCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, flags.data()) < 0) {
            error.code = ErrorCode::kDamaged;
            error.message = "has block flags that cannot be read" + hdf5Says();
            return false;
        }
        MTItems items;
        Dataset emptyValues;
        if (!openForRead(group, "block_empty_value_data", emptyValues, error)) return false;
        std::vector<unsigned char> empties(static_cast<size_t>(grid.count) * valueSize);
        if (!readRange(emptyValues, 0, static_cast<uint64_t>(grid.count * components), empties.data(), items,
                       error)) {
            return false;
        }
        // Data row r holds block blockOfRow[r]: allocated blocks are stored in block order. Flags
        // 0, 1, 0, 1 put blocks 1 and 3 in rows 0 and 1.
        std::vector<int64_t> blockOfRow;
        for (int64_t b = 0; b < grid.count; ++b) {
            if (flags[static_cast<size_t>(b)] != 0) blockOfRow.push_back(b);
        }
        const int64_t rows = static_cast<int64_t>(blockOfRow.size());
        Dataset data;
        if (rows > 0) {
            if (!openForRead(group, "data", data, error)) return false;
            // Checked again at read time, because the count of nonzero flags need not equal
            // num_occupied_blocks.
            if (data.rank != 2 || data.dims[0] != static_cast<hsize_t>(rows)) {
                error.code = ErrorCode::kDamaged;
                error.message = "flags " + std::to_string(rows) + " blocks as allocated but stores " +
                                std::to_string(data.dims[0]);
                return false;
            }
        }

        // Each unallocated block is filled with its own empty value, one block per item. Allocated
        // blocks are left for the scatter below.
        items.run(grid.count, [&](int64_t b, int) {
            if (flags[static_cast<size_t>(b)] != 0) return true;
            float value[3];
            for (int c = 0; c < components; ++c)
                value[c] = valueAsFloat(empties.data(), layer.valueType, b * components + c);
            fillBlock(grid, b, value, components, out);
            return true;
        });
        if (rows == 0) return true;

        // Allocated blocks in batches of rows: libhdf5 reads (and inflates) a batch, the jobs
        // scatter its blocks.
        const int64_t rowBytes = grid.voxelsPerBlock * static_cast<int64_t>(valueSize);
        // Batches of about 32 MiB (kBatchValues * 4 bytes), at least one row. Float scalar rows of
        // order 3 are 2048 bytes, giving 16,384 rows per batch.
        const int64_t batch = std::min(rows, std::max<int64_t>(1, kBatchValues * 4 / rowBytes));
        auto buffer = tryAllocate<unsigned char>(batch * rowBytes);
        if (!buffer) return outOfMemory(error);
        for (int64_t first = 0; first < rows; first += batch) {
            const int64_t count = std::min(batch, rows - first);
            if (!readRange(data, static_cast<uint64_t>(first), static_cast<uint64_t>(count), buffer.get(),
                           items, error)) {
                return false;
            }
            // Each row is one whole block, scattered into out by the block number it belongs to.
            items.run(count, [&](int64_t r, int) {
                scatterBlock(grid, blockOfRow[static_cast<size_t>(first + r)], buffer.get() + r * rowBytes,
                             layer.valueType, components, out);
                return true;
            });
        }
        return true;
    }

    bool readMac(hid_t group, const LayerInfo& layer, float* const* out, Error& error)
    {
        static const char* const names[3] = {"u_data", "v_data", "w_data"};
        const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
        MTItems items;
        for (int axis = 0; axis < 3; ++axis) {
            Dataset faces;
            if (!openForRead(group, names[axis], faces, error)) return false;
            // One component's faces at a time: about one voxel array of the stored type.
            auto buffer =
                tryAllocate<unsigned char>(static_cast<int64_t>(faces.dims[0] * valueBytes(layer.valueType)));
            if (!buffer) return outOfMemory(error);
            if (!readRange(faces, 0, faces.dims[0], buffer.get(), items, error)) return false;
            // One z slice per item: averageFaces writes the cell-centred values of slice k of
            // out[axis] from the two faces around each cell.
            items.run(size[2], [&](int64_t k, int) {
                averageFaces(buffer.get(), layer.valueType, axis, size, k, k + 1, out[axis]);
                return true;
            });
        }
        return true;
    }

    // Open from open() until the reader is destroyed; every readLayer reopens its groups through
    // it.
    Id mFile;
    std::vector<Where> mLayers;
};

} // namespace

std::unique_ptr<ContainerReader>
openHdf5(const std::string& path, std::vector<LayerInfo>& layers, Error& error)
{
    // Creates the reader and lists the file through openWith.
    return openWith<Hdf5Reader>(path, layers, error);
}

} // namespace detail
} // namespace f3d
