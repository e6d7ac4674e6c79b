// Field3D's layout on the Ogawa container.
//
// Every Field3D object is an Ogawa group whose child 0 is its name (bytes, no terminator) and
// child 1 its kind (int32: 0 group, 1 attribute, 2 dataset, 3 compressed dataset). A group's
// further children are its objects; an attribute's child 2 is its data type (int32, below)
// and child 3 its value; a dataset's child 2 is its data type and children 3... its elements.
//
//   root "f3droot"            attribute version_number (int32 x 3)
//     partition "<name>.<n>"  attribute is_field3d_partition, group "mapping", layer groups
//       mapping               mapping_type (string), then per type: num_time_samples (int32),
//                             time_<k> (float32), matrix_<k> (4x4 float64, row vectors)
//       layer "<name>"        class_type "field3d_layer", class_name, version (1),
//                             extents_min/max, data_window_min/max (int32 x 3, inclusive),
//                             components (uint8), bits_per_component, group "metadata", data:
//         DenseField          dataset "data": one element, every voxel (x fastest, vector
//                             components interleaved)
//         SparseField         block_order (uint8), num_blocks (uint32), block_res (int32 x 3),
//                             num_occupied_blocks (uint32), data_is_compressed (uint8);
//                             datasets block_is_allocated_data (uint8 per block),
//                             block_empty_value_data (a value per block), and "data": one
//                             element per allocated block in block order, zlib-compressed
//                             (compressed dataset) or raw
//         MACField            datasets u_data, v_data, w_data: one element each, the scalar
//                             face values of one component
#include "plugins/f3dbridge/ContainerReader.h"
#include "plugins/f3dbridge/OgawaArchive.h"
#include "plugins/f3dbridge/Placement.h"
#include "plugins/f3dbridge/VoxelDecode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <zlib.h>

namespace f3d {
namespace detail {

namespace {

using Span = OgawaArchive::Span;

// The tag held in child 1 of every object. readContents sorts children by it and drops any other
// value.
enum NodeKind : int32_t {
    kGroupNode = 0,
    kAttributeNode = 1,
    kDatasetNode = 2,
    kCompressedDatasetNode = 3,
};

/// Field3D's data type tags, in the order of its enumeration.
enum DataType : int32_t {
    // The tags run signed then unsigned for each width up to kUint64. Attributes::integer
    // therefore takes an even tag as signed and indexes its size table by tag.
    kInt8 = 0,
    kUint8,
    kInt16,
    kUint16,
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kFloat16,
    kFloat32,
    kFloat64,
    kVec16,
    kVec32,
    kVec64,
    kVecI32,
    kMtx64,
    kString,
};

/// Names and string values longer than this are taken as damage.
constexpr uint64_t kMaxStringBytes = 1 << 16;

// One object. pos is its group position, name and kind come from children 0 and 1, and children
// keeps every entry including those two. Later code therefore counts from index 2 or 3.
struct Node
{
    uint64_t pos = 0;
    std::string name;
    // -1 matches no kind until readInt32 fills it.
    int32_t kind = -1;
    std::vector<uint64_t> children;
};

/// The objects of a group: its groups in order, attributes and datasets by name (the first
/// of a name wins, as in Field3D's lookups).
struct Contents
{
    std::vector<Node> groups;
    std::map<std::string, Node> attributes;
    std::map<std::string, Node> datasets;
    std::map<std::string, Node> compressedDatasets;
};

std::string
typeName(int32_t type)
{
    // Indexed by tag: seventeen names for tags 0 to kString.
    static const char* const names[] = {"int8",  "uint8",  "int16",   "uint16",  "int32",   "uint32",
                                        "int64", "uint64", "float16", "float32", "float64", "vec16",
                                        "vec32", "vec64",  "veci32",  "mtx64",   "string"};
    if (type >= 0 && type <= kString) return names[type];
    return "unknown type " + std::to_string(type);
}

/// Walks Field3D's objects; every group is visited once, so a damaged file whose entries
/// point back at groups already seen cannot make the walk loop or multiply.
class Walker
{
public:
    // Keeps a reference, so the archive must outlive the walker. mVisited lasts as long as the
    // walker, so one walker rejects any position it meets twice across everything it reads.
    explicit Walker(const OgawaArchive& archive) : mArchive(archive) {}

    bool readNode(uint64_t pos, Node& node, Error& error)
    {
        // The position is recorded before the group is read. A repeat anywhere in this walker's
        // reading therefore fails as damage, whether or not it forms a cycle.
        if (!mVisited.insert(pos).second) {
            error.code = ErrorCode::kDamaged;
            error.message = "has a group at offset " + std::to_string(pos) + " that is referenced twice";
            return false;
        }
        // The node is reset so that no fields of an earlier object carry over into this one.
        node = Node();
        node.pos = pos;
        if (!mArchive.readGroup(pos, node.children, error)) return false;
        // Children 0 and 1 must be data entries, holding the name and the kind. A group there, or
        // fewer than two children, is damage.
        if (node.children.size() < 2 || OgawaArchive::isGroup(node.children[0]) ||
            OgawaArchive::isGroup(node.children[1])) {
            error.code = ErrorCode::kDamaged;
            error.message = "has a group at offset " + std::to_string(pos) + " without a name and kind";
            return false;
        }
        if (!readString(node.children[0], node.name, error)) return false;
        return readInt32(node.children[1], node.kind, error);
    }

    /// The objects of group node (empty groups among the children are skipped).
    bool readContents(const Node& node, Contents& contents, Error& error)
    {
        // Objects start at child 2, after the name and kind.
        for (size_t i = 2; i < node.children.size(); ++i) {
            const uint64_t entry = node.children[i];
            // Data entries and the empty group (0) are skipped. Reading position 0 would yield no
            // children and fail for lacking a name and kind.
            if (!OgawaArchive::isGroup(entry) || entry == 0) continue;
            Node child;
            if (!readNode(entry, child, error)) return false;
            switch (child.kind) {
            case kGroupNode:
                contents.groups.push_back(std::move(child));
                break;
            case kAttributeNode:
                // emplace leaves an existing entry in place, so with duplicate names the first one
                // read stays.
                contents.attributes.emplace(child.name, std::move(child));
                break;
            case kDatasetNode:
                contents.datasets.emplace(child.name, std::move(child));
                break;
            case kCompressedDatasetNode:
                contents.compressedDatasets.emplace(child.name, std::move(child));
                break;
            default:
                break; // kinds of later versions: not ours to read
            }
        }
        return true;
    }

    // The span is bounded by kMaxStringBytes (65536) before the string is sized, so a damaged
    // length cannot force a large allocation.
    bool readString(uint64_t entry, std::string& out, Error& error)
    {
        Span span;
        if (!mArchive.dataSpan(entry, span, error)) return false;
        if (span.size > kMaxStringBytes) {
            error.code = ErrorCode::kDamaged;
            error.message = "has a name or string of " + std::to_string(span.size) + " bytes at offset " +
                            std::to_string(span.offset);
            return false;
        }
        out.assign(static_cast<size_t>(span.size), '\0');
        // An empty span needs no read, since the string is already empty.
        if (span.size > 0 && !mArchive.read(span.offset, span.size, &out[0], error)) return false;
        // Field3D reads strings as C strings: they end at the first zero byte.
        out.resize(std::strlen(out.c_str()));
        return true;
    }

    bool readInt32(uint64_t entry, int32_t& out, Error& error)
    {
        Span span;
        if (!mArchive.dataSpan(entry, span, error)) return false;
        // Only exactly four bytes are accepted, so the read fills out completely.
        if (span.size != 4) {
            error.code = ErrorCode::kDamaged;
            error.message = "has a 4-byte tag of " + std::to_string(span.size) + " bytes at offset " +
                            std::to_string(span.offset);
            return false;
        }
        return mArchive.read(span.offset, 4, &out, error);
    }

    /// The data type (child 2) and first value or element (child 3) of an attribute or
    /// dataset.
    bool typedValue(const Node& node, int32_t& type, Span& value, Error& error)
    {
        // Child 2 must exist and be data, because it holds the data type tag.
        if (node.children.size() < 3 || OgawaArchive::isGroup(node.children[2])) {
            error.code = ErrorCode::kDamaged;
            error.message = "has '" + node.name + "' without a data type";
            return false;
        }
        if (!readInt32(node.children[2], type, error)) return false;
        value = Span();
        // Without child 3 the value stays an empty span and this still succeeds. Callers that need
        // a value check the child count themselves.
        if (node.children.size() < 4) return true;
        if (OgawaArchive::isGroup(node.children[3])) {
            error.code = ErrorCode::kDamaged;
            error.message = "has '" + node.name + "' whose value is a group";
            return false;
        }
        // Only child 3 is resolved here. A dataset's further elements are taken from node.children
        // by its caller.
        return mArchive.dataSpan(node.children[3], value, error);
    }

    const OgawaArchive& archive() const { return mArchive; }

private:
    const OgawaArchive& mArchive;
    std::unordered_set<uint64_t> mVisited;
};

/// Reads attributes of one group; a failure leaves the reason in problem.
class Attributes
{
public:
    // Holds references to the walker and the contents, which must outlive it. Each Error from the
    // walker becomes text in mProblem, and its code is not kept.
    Attributes(Walker& walker, const Contents& contents) : mWalker(walker), mContents(contents) {}

    bool has(const std::string& name) const { return mContents.attributes.count(name) != 0; }

    // Accepts any of the eight integer tags whose stored size matches the tag. It reads the bytes
    // least significant first and sign-extends signed values. For example, an int16 of bytes FE FF
    // gives u = 0xFFFE; its top bit is set, so the upper 48 bits are filled and out is -2.
    bool integer(const std::string& name, int64_t& out)
    {
        int32_t type;
        Span value;
        if (!find(name, type, value)) return false;
        static const uint64_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8};
        // The tag range test runs first, so sizes[type] is only indexed for tags 0 to 7.
        if (type < kInt8 || type > kUint64 || value.size != sizes[type])
            return wrongType(name, type, "an integer");
        unsigned char bytes[8] = {};
        if (!read(value, bytes)) return false;
        uint64_t u = 0;
        for (int i = static_cast<int>(value.size) - 1; i >= 0; --i) u = (u << 8) | bytes[i];
        const bool isSigned = type % 2 == 0;
        if (isSigned && value.size < 8 && (u >> (8 * value.size - 1)) != 0)
            u |= ~uint64_t{0} << (8 * value.size);
        // A uint64 above INT64_MAX has no int64 form and is reported as out of range. Smaller
        // unsigned types always fit.
        if (!isSigned && value.size == 8 && u > static_cast<uint64_t>(INT64_MAX)) return outOfRange(name);
        // The bits are copied rather than cast, carrying the two's-complement pattern built above
        // into out.
        std::memcpy(&out, &u, sizeof out);
        return true;
    }

    bool vector3i(const std::string& name, int32_t out[3])
    {
        int32_t type;
        Span value;
        if (!find(name, type, value)) return false;
        // Three int32 take 12 bytes, which is what the read writes into out.
        if (type != kVecI32 || value.size != 12) return wrongType(name, type, "three int32");
        return read(value, out);
    }

    bool real(const std::string& name, float& out)
    {
        int32_t type;
        Span value;
        if (!find(name, type, value)) return false;
        // float32 is read as is, while float64 is read into a double and narrowed.
        if (type == kFloat32 && value.size == 4) return read(value, &out);
        if (type == kFloat64 && value.size == 8) {
            double d;
            if (!read(value, &d)) return false;
            out = static_cast<float>(d);
            return true;
        }
        return wrongType(name, type, "a float");
    }

    bool matrix(const std::string& name, double out[4][4])
    {
        int32_t type;
        Span value;
        if (!find(name, type, value)) return false;
        // Sixteen float64 values take 128 bytes, filling out row by row.
        if (type != kMtx64 || value.size != 128) return wrongType(name, type, "a 4x4 float64 matrix");
        return read(value, out);
    }

    // Unlike find, this checks the type before the value's presence. The value goes through
    // readString, so the length cap and the stop at the first zero byte apply.
    bool string(const std::string& name, std::string& out)
    {
        const auto it = mContents.attributes.find(name);
        if (it == mContents.attributes.end()) return missing(name);
        int32_t type;
        Span value;
        Error error;
        if (!mWalker.typedValue(it->second, type, value, error)) return fail(error.message);
        if (type != kString) return wrongType(name, type, "a string");
        if (it->second.children.size() < 4) return fail("has no value for attribute '" + name + "'");
        if (!mWalker.readString(it->second.children[3], out, error)) return fail(error.message);
        return true;
    }

    const std::string& problem() const { return mProblem; }

private:
    // Shared by the numeric readers: the attribute must exist, carry a data type and have a value
    // child.
    bool find(const std::string& name, int32_t& type, Span& value)
    {
        const auto it = mContents.attributes.find(name);
        if (it == mContents.attributes.end()) return missing(name);
        Error error;
        if (!mWalker.typedValue(it->second, type, value, error)) return fail(error.message);
        if (it->second.children.size() < 4) return fail("has no value for attribute '" + name + "'");
        return true;
    }

    // Writes value.size bytes into out. Each caller has matched that size to what out holds before
    // calling.
    template <class T>
    bool read(const Span& value, T* out)
    {
        Error error;
        if (!mWalker.archive().read(value.offset, value.size, out, error)) return fail(error.message);
        return true;
    }

    bool missing(const std::string& name) { return fail("has no attribute '" + name + "'"); }
    bool outOfRange(const std::string& name) { return fail("has attribute '" + name + "' out of range"); }
    bool wrongType(const std::string& name, int32_t type, const char* expected)
    {
        return fail("has attribute '" + name + "' of " + typeName(type) + ", not " + expected);
    }
    // Keeps only the latest problem and always returns false, so a failure can be returned
    // directly.
    bool fail(const std::string& problem)
    {
        mProblem = problem;
        return false;
    }

    Walker& mWalker;
    const Contents& mContents;
    std::string mProblem;
};

/// Where a listed layer's data lies.
struct OgawaLayer
{
    // dense serves DenseField, faces serves MACField, and allocated, emptyValues, blocks,
    // compressed and occupied serve SparseField. The fields a kind does not use stay empty.
    Span dense;
    Span faces[3];
    Span allocated;
    Span emptyValues;
    std::vector<uint64_t> blocks; ///< element entries of "data", in block order
    // Only listSparse sets this, from data_is_compressed.
    bool compressed = true;
    int64_t occupied = 0;
};

/// The value type and component count of a dataset data type.
bool
valueTypeOf(int32_t type, ValueType& valueType, int& components)
{
    switch (type) {
    case kFloat16:
        valueType = ValueType::kHalf;
        components = 1;
        return true;
    case kFloat32:
        valueType = ValueType::kFloat;
        components = 1;
        return true;
    case kFloat64:
        valueType = ValueType::kDouble;
        components = 1;
        return true;
    case kVec16:
        valueType = ValueType::kHalf;
        components = 3;
        return true;
    case kVec32:
        valueType = ValueType::kFloat;
        components = 3;
        return true;
    case kVec64:
        valueType = ValueType::kDouble;
        components = 3;
        return true;
    default:
        return false;
    }
}

// open fills layers and mLayers together, one OgawaLayer per listed layer in the same order, so
// readLayer's index picks where that layer's data lies. The index must be below the number of
// layers open listed.
class OgawaReader : public ContainerReader
{
public:
    bool open(const std::string& path, std::vector<LayerInfo>& layers, Error& error)
    {
        if (!mArchive.open(path, error)) return false;
        // The walker and its visited set live only while layers are listed. readLayer uses only
        // the spans stored in mLayers.
        Walker walker(mArchive);
        Node root;
        Contents top;
        if (!walker.readNode(mArchive.rootGroup(), root, error) || !walker.readContents(root, top, error)) {
            return false;
        }
        // The root's contents are read before its kind is checked, so damage below the root is
        // reported ahead of a wrong kind.
        if (root.kind != kGroupNode) {
            error.code = ErrorCode::kNotField3D;
            error.message = "is an Ogawa archive without Field3D's root group";
            return false;
        }
        for (const Node& partition : top.groups) {
            // This group holds global metadata, not a partition of layers.
            if (partition.name == "field3d_global_metadata") continue;
            if (!listPartition(walker, partition, layers, error)) return false;
        }
        return true;
    }

    bool readLayer(size_t index, const LayerInfo& layer, float* const* out, Error& error) override
    {
        const OgawaLayer& where = mLayers[index];
        switch (layer.kind) {
        case FieldKind::kDense:
            return readDense(layer, where.dense, out, error);
        case FieldKind::kSparse:
            return readSparse(layer, where, out, error);
        case FieldKind::kMac:
            return readMac(layer, where, out, error);
        case FieldKind::kUnsupported:
            break;
        }
        error.code = ErrorCode::kUnsupported;
        error.message = "is of a kind this reader does not read";
        return false;
    }

private:
    // The first group named mapping is the partition's mapping, and every other group is taken as
    // a layer. A layer whose listing fails is still pushed with its problem, so layers and mLayers
    // stay aligned.
    bool listPartition(Walker& walker, const Node& partition, std::vector<LayerInfo>& layers, Error& error)
    {
        Contents contents;
        if (!walker.readContents(partition, contents, error)) return false;
        const Node* mappingGroup = nullptr;
        for (const Node& g : contents.groups) {
            if (g.name == "mapping") {
                mappingGroup = &g;
                break;
            }
        }
        // A mapping that cannot be read does not fail the partition. Its code and problem travel
        // in the Mapping to placeLayer for each layer.
        const Mapping mapping = readMapping(walker, mappingGroup);
        for (const Node& g : contents.groups) {
            if (&g == mappingGroup) continue;
            LayerInfo layer;
            layer.partitionGroup = partition.name;
            layer.partition = partitionNameOf(partition.name);
            layer.name = g.name;
            OgawaLayer where;
            listLayer(walker, g, layer, where);
            placeLayer(mapping, layer);
            layers.push_back(std::move(layer));
            mLayers.push_back(std::move(where));
        }
        return true;
    }

    // Failures are returned inside the Mapping, as code and problem, rather than as false.
    Mapping readMapping(Walker& walker, const Node* group)
    {
        Mapping mapping;
        auto damagedMapping = [&mapping](const std::string& problem) {
            mapping.code = ErrorCode::kDamaged;
            mapping.problem = "its partition's mapping " + problem;
            return mapping;
        };
        if (group == nullptr) {
            mapping.code = ErrorCode::kDamaged;
            mapping.problem = "its partition has no mapping";
            return mapping;
        }
        Contents contents;
        Error error;
        if (!walker.readContents(*group, contents, error)) return damagedMapping(error.message);
        Attributes attributes(walker, contents);
        if (!attributes.string("mapping_type", mapping.type)) return damagedMapping(attributes.problem());
        if (mapping.type == "NullFieldMapping") return mapping; // local space is the world
        if (mapping.type != "MatrixFieldMapping") return unplaceableMapping(mapping.type);
        int64_t count = 0;
        if (!attributes.integer("num_time_samples", count)) return damagedMapping(attributes.problem());
        // Each time sample needs its own time_ and matrix_ attribute, so a count above the group's
        // number of attributes is damage. This also keeps a damaged count from sizing a huge
        // vector: with 5 attributes, a claim of 6 fails here.
        if (count < 0 || static_cast<uint64_t>(count) > contents.attributes.size()) {
            return damagedMapping("claims " + std::to_string(count) + " time samples");
        }
        std::vector<MatrixSample> samples(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            // Sample i is named by its decimal index, so the first is time_0 and matrix_0.
            const std::string k = std::to_string(i);
            if (!attributes.real("time_" + k, samples[i].time) ||
                !attributes.matrix("matrix_" + k, samples[i].matrix)) {
                return damagedMapping(attributes.problem());
            }
        }
        if (!matrixAtTimeZero(samples, mapping.localToWorld))
            return damagedMapping("has a time that is not finite");
        return mapping;
    }

    // Steps run in order: class name, classifyLayer, version, the geometry of version 1,
    // checkLayerHeader, then the kind's own data. Any failure records a problem in layer and
    // stops.
    void listLayer(Walker& walker, const Node& group, LayerInfo& layer, OgawaLayer& where)
    {
        Contents contents;
        Error error;
        if (!walker.readContents(group, contents, error)) {
            setProblem(layer, error.code, error.message);
            return;
        }
        Attributes attributes(walker, contents);
        auto damaged = [&layer](const std::string& problem) {
            setProblem(layer, ErrorCode::kDamaged, problem);
        };
        if (!attributes.string("class_name", layer.className)) return damaged(attributes.problem());
        if (!classifyLayer(layer)) return;
        int64_t version = 0, components = 0;
        if (!attributes.integer("version", version)) return damaged(attributes.problem());
        // The extents, data window and components are read only for version 1. For any other
        // version, components is still 0 when checkLayerHeader sees it.
        if (version == 1 && (!attributes.vector3i("extents_min", layer.extents.min) ||
                             !attributes.vector3i("extents_max", layer.extents.max) ||
                             !attributes.vector3i("data_window_min", layer.dataWindow.min) ||
                             !attributes.vector3i("data_window_max", layer.dataWindow.max) ||
                             !attributes.integer("components", components))) {
            return damaged(attributes.problem());
        }
        if (!checkLayerHeader(layer, version, components)) return;
        switch (layer.kind) {
        case FieldKind::kDense:
            return listDense(walker, contents, layer, where);
        case FieldKind::kSparse:
            return listSparse(walker, contents, attributes, layer, where);
        case FieldKind::kMac:
            return listMac(walker, contents, layer, where);
        case FieldKind::kUnsupported:
            break;
        }
    }

    /// The data type and elements of dataset name; false with the layer's problem set.
    bool dataset(Walker& walker, const std::map<std::string, Node>& datasets, const std::string& name,
                 LayerInfo& layer, int32_t& type, std::vector<uint64_t>& elements)
    {
        const auto it = datasets.find(name);
        if (it == datasets.end()) {
            setProblem(layer, ErrorCode::kDamaged, "has no dataset '" + name + "'");
            return false;
        }
        Span first;
        Error error;
        if (!walker.typedValue(it->second, type, first, error)) {
            setProblem(layer, error.code, error.message);
            return false;
        }
        // typedValue ensured at least three children, so begin() + 3 is valid and gives no
        // elements when there are exactly three.
        elements.assign(it->second.children.begin() + 3, it->second.children.end());
        for (uint64_t e : elements) {
            if (OgawaArchive::isGroup(e)) {
                setProblem(layer, ErrorCode::kDamaged,
                           "has dataset '" + name + "' with a group among its elements");
                return false;
            }
        }
        return true;
    }

    /// The first element of dataset name, which must hold exactly bytes bytes.
    bool singleElement(Walker& walker, const std::vector<uint64_t>& elements, const std::string& name,
                       uint64_t bytes, LayerInfo& layer, Span& span)
    {
        // With no elements the span stays empty, so this fails unless bytes is 0.
        span = Span();
        Error error;
        if (!elements.empty() && !walker.archive().dataSpan(elements[0], span, error)) {
            setProblem(layer, error.code, error.message);
            return false;
        }
        if (span.size != bytes) {
            setProblem(layer, ErrorCode::kDamaged,
                       "has dataset '" + name + "' of " + std::to_string(span.size) +
                           " bytes; its data window needs " + std::to_string(bytes));
            return false;
        }
        return true;
    }

    void listDense(Walker& walker, const Contents& contents, LayerInfo& layer, OgawaLayer& where)
    {
        int32_t type;
        std::vector<uint64_t> elements;
        if (!dataset(walker, contents.datasets, "data", layer, type, elements)) return;
        int components = 0;
        if (!valueTypeOf(type, layer.valueType, components)) {
            setProblem(layer, ErrorCode::kUnsupported, "holds values of " + typeName(type));
            return;
        }
        if (components != layer.components) {
            setProblem(layer, ErrorCode::kDamaged,
                       "has " + std::to_string(layer.components) + " components but data of " +
                           typeName(type));
            return;
        }
        // One element must hold every voxel of the window. For example, a 10 x 10 x 10 window of
        // three float components needs 1000 * 3 * valueBytes(kFloat) bytes.
        const uint64_t bytes =
            static_cast<uint64_t>(layer.voxelCount()) * components * valueBytes(layer.valueType);
        singleElement(walker, elements, "data", bytes, layer, where.dense);
    }

    void listSparse(Walker& walker, const Contents& contents, Attributes& attributes, LayerInfo& layer,
                    OgawaLayer& where)
    {
        auto damaged = [&layer](const std::string& problem) {
            setProblem(layer, ErrorCode::kDamaged, problem);
        };
        int64_t order = 0, numBlocks = 0, occupied = 0, compressed = 0;
        int32_t blockRes[3];
        if (!attributes.integer("block_order", order) || !attributes.integer("num_blocks", numBlocks) ||
            !attributes.vector3i("block_res", blockRes) ||
            !attributes.integer("num_occupied_blocks", occupied) ||
            !attributes.integer("data_is_compressed", compressed)) {
            return damaged(attributes.problem());
        }
        // Widened to int64 for checkBlockLayout.
        const int64_t res[3] = {blockRes[0], blockRes[1], blockRes[2]};
        if (!checkBlockLayout(layer, order, numBlocks, res, occupied)) return;
        where.occupied = occupied;
        where.compressed = compressed != 0;

        int32_t type;
        std::vector<uint64_t> elements;
        // The empty values' data type decides the layer's value type, and the data blocks must
        // later carry the same tag.
        if (!dataset(walker, contents.datasets, "block_empty_value_data", layer, type, elements)) return;
        int components = 0;
        if (!valueTypeOf(type, layer.valueType, components)) {
            setProblem(layer, ErrorCode::kUnsupported, "holds values of " + typeName(type));
            return;
        }
        if (components != layer.components) {
            return damaged("has " + std::to_string(layer.components) + " components but data of " +
                           typeName(type));
        }
        const uint64_t valueSize = static_cast<uint64_t>(components) * valueBytes(layer.valueType);
        // One empty value per block: numBlocks * valueSize bytes.
        if (!singleElement(walker, elements, "block_empty_value_data",
                           static_cast<uint64_t>(numBlocks) * valueSize, layer, where.emptyValues)) {
            return;
        }
        int32_t flagType;
        // elements is reused, and dataset assigns it anew.
        if (!dataset(walker, contents.datasets, "block_is_allocated_data", layer, flagType, elements)) return;
        // Flags are one byte per block, signed or unsigned.
        if (flagType != kUint8 && flagType != kInt8) {
            return damaged("has block flags of " + typeName(flagType));
        }
        if (!singleElement(walker, elements, "block_is_allocated_data", static_cast<uint64_t>(numBlocks),
                           layer, where.allocated)) {
            return;
        }
        int32_t dataType = type;
        // data_is_compressed chooses which map holds data: compressed datasets (kind 3) or plain
        // ones.
        if (!dataset(walker, where.compressed ? contents.compressedDatasets : contents.datasets, "data",
                     layer, dataType, where.blocks)) {
            return;
        }
        if (dataType != type) {
            return damaged("has empty values of " + typeName(type) + " but blocks of " + typeName(dataType));
        }
        // The number of stored blocks must equal num_occupied_blocks, and readSparse relies on
        // this when it indexes blocks by slot.
        if (static_cast<int64_t>(where.blocks.size()) != occupied) {
            return damaged("stores " + std::to_string(where.blocks.size()) + " blocks but claims " +
                           std::to_string(occupied));
        }
    }

    // Faces along an axis number one more than the voxels on that axis. For a 4 x 5 x 6 window,
    // u_data needs 5 * 5 * 6 = 150 values.
    void listMac(Walker& walker, const Contents& contents, LayerInfo& layer, OgawaLayer& where)
    {
        if (layer.components != 3) {
            setProblem(layer, ErrorCode::kDamaged,
                       "is a MAC layer of " + std::to_string(layer.components) + " component");
            return;
        }
        static const char* const names[3] = {"u_data", "v_data", "w_data"};
        for (int axis = 0; axis < 3; ++axis) {
            int32_t type;
            std::vector<uint64_t> elements;
            if (!dataset(walker, contents.datasets, names[axis], layer, type, elements)) return;
            int components = 0;
            ValueType valueType;
            if (!valueTypeOf(type, valueType, components) || components != 1) {
                setProblem(layer, ErrorCode::kUnsupported, "holds MAC faces of " + typeName(type));
                return;
            }
            // The first axis's type becomes the layer's, and the other two must match it.
            if (axis > 0 && valueType != layer.valueType) {
                setProblem(layer, ErrorCode::kDamaged, "holds MAC faces of different types");
                return;
            }
            layer.valueType = valueType;
            uint64_t faces = 1;
            for (int a = 0; a < 3; ++a)
                faces *= static_cast<uint64_t>(layer.dataWindowSize(a) + (a == axis ? 1 : 0));
            if (!singleElement(walker, elements, names[axis], faces * valueBytes(valueType), layer,
                               where.faces[axis])) {
                return;
            }
        }
    }

    // Outside the plain float scalar case, voxels are split into pieces of per voxels. Each job
    // reads a piece into its own buffer and converts it into out starting at the piece's first
    // voxel. With 1000 voxels and per of 300 there are 4 pieces, the last of 100.
    bool readDense(const LayerInfo& layer, const Span& span, float* const* out, Error& error)
    {
        if (layer.components == 1 && layer.valueType == ValueType::kFloat) {
            // Nothing to convert: one read straight into the caller's array (copying from the
            // page cache is bound by memory, not by a core).
            return mArchive.read(span.offset, span.size, out[0], error);
        }
        MTItems items;
        const int jobs = items.jobCount();
        const int64_t voxels = layer.voxelCount();
        const int64_t per = pieceSize(voxels, jobs);
        const int64_t pieces = (voxels + per - 1) / per;
        const uint64_t voxelBytes = static_cast<uint64_t>(layer.components) * valueBytes(layer.valueType);
        // One buffer per job, sized for a full piece, allocated on the job's first piece and
        // reused for the rest.
        std::vector<std::unique_ptr<unsigned char[]>> buffers(static_cast<size_t>(jobs));
        FirstError failure;
        const bool ok = items.run(pieces, [&](int64_t piece, int job) {
            const int64_t first = piece * per;
            // Only the last piece can be short.
            const int64_t count = std::min(per, voxels - first);
            const uint64_t offset = span.offset + static_cast<uint64_t>(first) * voxelBytes;
            Error readError;
            auto& buffer = buffers[static_cast<size_t>(job)];
            if (!buffer) buffer = tryAllocate<unsigned char>(per * static_cast<int64_t>(voxelBytes));
            if (!buffer) {
                failure.record(ErrorCode::kOutOfMemory, "could not be read: out of memory");
                return false;
            }
            if (!mArchive.read(offset, static_cast<uint64_t>(count) * voxelBytes, buffer.get(), readError)) {
                failure.record(readError.code, readError.message);
                return false;
            }
            convertVoxels(buffer.get(), layer.valueType, layer.components, count, out, first);
            return true;
        });
        // On failure, the first recorded error is returned.
        if (!ok) failure.copyTo(error);
        return ok;
    }

    // Reads the allocation flags and empty values whole, then numbers the allocated blocks. Each
    // block is then handled on its own: an empty block is filled with its empty value, and an
    // allocated one is read, unpacked if compressed and scattered into out.
    bool readSparse(const LayerInfo& layer, const OgawaLayer& where, float* const* out, Error& error)
    {
        const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
        const BlockGrid grid(size, layer.blockOrder);
        const int components = layer.components;
        const size_t valueSize = valueBytes(layer.valueType) * static_cast<size_t>(components);

        // The per-block tables: their sizes were checked against the blocks and lie in the file.
        std::vector<unsigned char> flags(static_cast<size_t>(grid.count));
        std::vector<unsigned char> empties(static_cast<size_t>(grid.count) * valueSize);
        if (!mArchive.read(where.allocated.offset, where.allocated.size, flags.data(), error) ||
            !mArchive.read(where.emptyValues.offset, where.emptyValues.size, empties.data(), error)) {
            return false;
        }
        std::vector<int64_t> slot(static_cast<size_t>(grid.count));
        int64_t allocated = 0;
        // slot numbers allocated blocks in block order, and a slot indexes where.blocks. For
        // example, flags 0 1 1 0 1 give slots -1 0 1 -1 2 and allocated 3.
        for (int64_t b = 0; b < grid.count; ++b) slot[b] = flags[b] != 0 ? allocated++ : -1;
        // Cross-checks the flags against the stored block count, which listSparse matched to
        // where.blocks, so every slot is a valid index.
        if (allocated != where.occupied) {
            error.code = ErrorCode::kDamaged;
            error.message = "flags " + std::to_string(allocated) + " blocks as allocated but stores " +
                            std::to_string(where.occupied);
            return false;
        }

        const uint64_t blockBytes = static_cast<uint64_t>(grid.voxelsPerBlock) * valueSize;
        // A compressed block may not exceed zlib's compressBound of the raw size. A raw block must
        // be exactly blockBytes, as checked below.
        const uint64_t packedLimit =
            where.compressed ? compressBound(static_cast<uLong>(blockBytes)) : blockBytes;
        MTItems items;
        const int jobs = items.jobCount();
        std::vector<std::unique_ptr<unsigned char[]>> packed(static_cast<size_t>(jobs));
        std::vector<std::unique_ptr<unsigned char[]>> unpacked(static_cast<size_t>(jobs));
        FirstError failure;
        const bool ok = items.run(grid.count, [&](int64_t b, int job) {
            if (slot[b] < 0) {
                // components is 1 or 3, because valueTypeOf only yields those, so three floats
                // suffice.
                float value[3];
                for (int c = 0; c < components; ++c) {
                    // Empty values are stored per block with components interleaved, so component
                    // c of block b is at index b * components + c.
                    value[c] = valueAsFloat(empties.data(), layer.valueType, b * components + c);
                }
                fillBlock(grid, b, value, components, out);
                return true;
            }
            auto fail = [&](ErrorCode code, const std::string& message) {
                failure.record(code, message);
                return false;
            };
            Span span;
            Error readError;
            if (!mArchive.dataSpan(where.blocks[static_cast<size_t>(slot[b])], span, readError)) {
                return fail(readError.code, readError.message);
            }
            if (span.size > packedLimit || (!where.compressed && span.size != blockBytes)) {
                return fail(ErrorCode::kDamaged, "stores block " + std::to_string(b) + " in " +
                                                     std::to_string(span.size) + " bytes; it holds " +
                                                     std::to_string(blockBytes));
            }
            // Each job keeps its own unpacked and packed buffers, allocated on first use and
            // reused for later blocks. packed is needed only for compressed data.
            auto& raw = unpacked[static_cast<size_t>(job)];
            if (!raw) raw = tryAllocate<unsigned char>(static_cast<int64_t>(blockBytes));
            auto& zipped = packed[static_cast<size_t>(job)];
            if (where.compressed && !zipped)
                zipped = tryAllocate<unsigned char>(static_cast<int64_t>(packedLimit));
            if (!raw || (where.compressed && !zipped))
                return fail(ErrorCode::kOutOfMemory, "could not be read: out of memory");
            if (!where.compressed) {
                if (!mArchive.read(span.offset, span.size, raw.get(), readError)) {
                    return fail(readError.code, readError.message);
                }
            } else {
                if (!mArchive.read(span.offset, span.size, zipped.get(), readError)) {
                    return fail(readError.code, readError.message);
                }
                // length enters as the capacity of raw and leaves as the number of bytes written.
                // Anything other than Z_OK with exactly blockBytes written is damage.
                uLongf length = static_cast<uLongf>(blockBytes);
                const int status =
                    uncompress(raw.get(), &length, zipped.get(), static_cast<uLong>(span.size));
                if (status != Z_OK || length != blockBytes) {
                    return fail(ErrorCode::kDamaged, "has block " + std::to_string(b) +
                                                         " whose compressed data does not unpack to its " +
                                                         std::to_string(blockBytes) + " bytes");
                }
            }
            scatterBlock(grid, b, raw.get(), layer.valueType, components, out);
            return true;
        });
        if (!ok) failure.copyTo(error);
        return ok;
    }

    // For each axis, the faces are read whole into one buffer in 1 MiB pieces. averageFaces then
    // writes out[axis] one z slice k at a time.
    bool readMac(const LayerInfo& layer, const OgawaLayer& where, float* const* out, Error& error)
    {
        const int64_t size[3] = {layer.dataWindowSize(0), layer.dataWindowSize(1), layer.dataWindowSize(2)};
        for (int axis = 0; axis < 3; ++axis) {
            const Span& span = where.faces[axis];
            // One component's faces at a time: about one voxel array of the stored type.
            std::unique_ptr<unsigned char[]> faces =
                tryAllocate<unsigned char>(static_cast<int64_t>(span.size));
            if (!faces) {
                error.code = ErrorCode::kOutOfMemory;
                error.message = "could not be read: out of memory";
                return false;
            }
            MTItems items;
            FirstError failure;
            const uint64_t piece = uint64_t{1} << 20;
            // Rounded up, so 2.5 MiB of faces gives 3 pieces, the last of 0.5 MiB.
            const int64_t pieces = static_cast<int64_t>((span.size + piece - 1) / piece);
            bool ok = items.run(pieces, [&](int64_t p, int) {
                const uint64_t first = static_cast<uint64_t>(p) * piece;
                const uint64_t count = std::min(piece, span.size - first);
                Error readError;
                if (mArchive.read(span.offset + first, count, faces.get() + first, readError)) return true;
                failure.record(readError.code, readError.message);
                return false;
            });
            if (!ok) {
                failure.copyTo(error);
                return false;
            }
            // One item per z slice, each passing the range [k, k + 1) to averageFaces. The lambda
            // always returns true.
            items.run(size[2], [&](int64_t k, int) {
                averageFaces(faces.get(), layer.valueType, axis, size, k, k + 1, out[axis]);
                return true;
            });
        }
        return true;
    }

    // Owns the open file. The spans in mLayers point into it, so readLayer reads through it.
    OgawaArchive mArchive;
    std::vector<OgawaLayer> mLayers;
};

} // namespace

std::unique_ptr<ContainerReader>
openOgawa(const std::string& path, std::vector<LayerInfo>& layers, Error& error)
{
    return openWith<OgawaReader>(path, layers, error);
}

} // namespace detail
} // namespace f3d
