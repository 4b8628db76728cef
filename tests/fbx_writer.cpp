/*
 * Serialises an element tree into one growing byte string, which WriteFbx hands to either a binary
 * or an ASCII path. Both paths start from the root's children, not the root itself, and recurse
 * depth first. The binary path writes zero placeholders for sizes and offsets it cannot know yet
 * and patches them once the contents are in place, so the string has to hold the file from its
 * very first byte. The ASCII path needs no patching; it passes down the nesting depth for
 * indentation and a flag for the array notation.
 */
#include "fbx_writer.h"

#include <zlib.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

// ---- binary

namespace {

// Number and Field consult the flags on each call, so they have to be set before the first write
// and left alone afterwards.
struct BinaryOut {
    std::string bytes;
    bool bigEndian = false;
    bool wide = false; // 64-bit record fields (version 7500 and later)
    bool compress = false;

    void Raw(const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); }

    // A number of sizeof(T) bytes in the file's byte order.
    template <typename T>
    void Number(T value) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        // The copied bytes are in the machine's order, taken to be little-endian: an int32 of 3 is
        // 03 00 00 00 and becomes 00 00 00 03. Stopping at half the size swaps each pair once, and
        // single bytes pass unchanged.
        if (bigEndian)
            for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        Raw(b, sizeof(T));
    }

    // The narrow form keeps only the low 32 bits, so counts and offsets must fit in them.
    void Field(uint64_t value) {
        if (wide)
            Number<uint64_t>(value);
        else
            Number<uint32_t>(static_cast<uint32_t>(value));
    }

    // Encoding through a scratch writer with the same order and width yields exactly as many bytes
    // as the placeholder took. A different length would shift everything behind it and spoil
    // offsets already written.
    void PatchField(size_t at, uint64_t value) {
        BinaryOut patch;
        patch.bigEndian = bigEndian;
        patch.wide = wide;
        patch.Field(value);
        bytes.replace(at, patch.bytes.size(), patch.bytes);
    }

    // Three fields and the name length byte, all zero: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13.
    size_t NullRecordSize() const { return wide ? 25 : 13; }
};

} // namespace

// T is the element type in the file and is named by the caller; V is the type held in memory. The
// bytes go to a buffer of their own because WriteArray needs their total size, and perhaps a
// packed form, before it can write the header.
template <typename T, typename V>
static std::string ArrayBytes(const std::vector<V>& values, bool bigEndian) {
    BinaryOut out;
    out.bigEndian = bigEndian;
    out.bytes.reserve(values.size() * sizeof(T));
    for (V v : values) out.Number<T>(static_cast<T>(v));
    return out.bytes;
}

// The count is in elements while the later length is in bytes: three doubles stored plainly give
// 3, then 0 for the encoding, then 24. The data arrives already in the file's byte order, so
// compression packs swapped numbers and the zlib stream itself is never swapped.
static void WriteArray(BinaryOut& out, char code, size_t count, const std::string& data) {
    out.Raw(&code, 1);
    out.Number<uint32_t>(static_cast<uint32_t>(count));
    if (!out.compress) {
        out.Number<uint32_t>(0);
        out.Number<uint32_t>(static_cast<uint32_t>(data.size()));
        out.bytes += data;
        return;
    }
    // The worst-case size serves as the buffer's capacity; compress2 replaces it with the size
    // really used.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    // Without this cut the unused tail of the buffer would be counted and written as data.
    packed.resize(size);
    out.Number<uint32_t>(1);
    out.Number<uint32_t>(static_cast<uint32_t>(packed.size()));
    out.bytes += packed;
}

static void WriteProperty(BinaryOut& out, const FbxProperty& p) {
    char code = p.code == 'W' ? 'S' : p.code;
    switch (code) {
    case 'Y': out.Raw(&code, 1); out.Number<int16_t>(static_cast<int16_t>(p.integer)); break;
    case 'C':
    case 'Z': out.Raw(&code, 1); out.Number<uint8_t>(static_cast<uint8_t>(p.integer)); break;
    case 'I': out.Raw(&code, 1); out.Number<int32_t>(static_cast<int32_t>(p.integer)); break;
    case 'L': out.Raw(&code, 1); out.Number<int64_t>(p.integer); break;
    case 'F': out.Raw(&code, 1); out.Number<float>(static_cast<float>(p.real)); break;
    case 'D': out.Raw(&code, 1); out.Number<double>(p.real); break;
    case 'S':
    case 'R':
        out.Raw(&code, 1);
        out.Number<uint32_t>(static_cast<uint32_t>(p.text.size()));
        out.bytes += p.text;
        break;
    case 'f': WriteArray(out, code, p.reals.size(), ArrayBytes<float>(p.reals, out.bigEndian)); break;
    case 'd': WriteArray(out, code, p.reals.size(), ArrayBytes<double>(p.reals, out.bigEndian)); break;
    case 'i': WriteArray(out, code, p.integers.size(), ArrayBytes<int32_t>(p.integers, out.bigEndian)); break;
    case 'l': WriteArray(out, code, p.integers.size(), ArrayBytes<int64_t>(p.integers, out.bigEndian)); break;
    case 'b':
    case 'c': WriteArray(out, code, p.integers.size(), ArrayBytes<uint8_t>(p.integers, out.bigEndian)); break;
    default: out.Raw(&code, 1); break; // a code the reader must refuse
    }
}

// A record and everything nested in it. Like the tools, a record gets a
// closing null record when it has children or no properties at all.
static void WriteRecord(BinaryOut& out, const FbxElement& e) {
    size_t start = out.bytes.size();
    out.Field(0); // end offset, patched below
    out.Field(e.properties.size());
    size_t listLengthAt = out.bytes.size();
    out.Field(0);
    std::string name = e.name.substr(0, 255); // the length is one byte
    out.Number<uint8_t>(static_cast<uint8_t>(name.size()));
    out.bytes += name;
    // Taken after the name, so that the list length covers the property bytes alone, without the
    // header or the children.
    size_t listStart = out.bytes.size();
    for (const FbxProperty& p : e.properties) WriteProperty(out, p);
    out.PatchField(listLengthAt, out.bytes.size() - listStart);
    for (const FbxElement& child : e.children) WriteRecord(out, child);
    if (!e.children.empty() || e.properties.empty()) out.bytes.append(out.NullRecordSize(), '\0');
    // The end offset counts from the start of the file and includes children and the null record.
    // With 32-bit fields, a record "A" at 27 without properties or children takes 12 + 1 + 1 + 13
    // bytes and ends at 54.
    out.PatchField(start, out.bytes.size());
}

static std::string WriteBinary(const FbxDocument& doc, const FbxWriteOptions& options) {
    BinaryOut out;
    out.bigEndian = options.bigEndian;
    out.wide = doc.version >= 7500;
    out.compress = options.compress;
    // The size is explicit because the text contains a zero byte, where a string append would
    // stop. With the order byte and the version, the first record starts at 27.
    out.Raw("Kaydara FBX Binary  \0\x1a", 22);
    out.Number<uint8_t>(options.bigEndian ? 1 : 0);
    out.Number<uint32_t>(doc.version);
    for (const FbxElement& record : doc.root.children) WriteRecord(out, record);
    if (options.footer) {
        out.bytes.append(out.NullRecordSize(), '\0');
        static const unsigned char kFooterId[16] = {0xfa, 0xbc, 0xab, 0x09, 0xd0, 0xc8, 0xd4, 0x66,
                                                    0xb1, 0x76, 0xfb, 0x83, 0x1c, 0xf7, 0x26, 0x7e};
        out.Raw(kFooterId, sizeof kFooterId);
        // Pads to a multiple of 16 and adds at least one byte: a length of 100 gets 12 zeros,
        // while 112 gets a full 16.
        out.bytes.append(16 - out.bytes.size() % 16, '\0');
        out.Number<uint32_t>(doc.version);
        out.bytes.append(120, '\0');
        static const unsigned char kFooterEnd[16] = {0xf8, 0x5a, 0x8c, 0x6a, 0xde, 0xf5, 0xd9, 0x7e,
                                                     0xec, 0xe9, 0x0c, 0xe3, 0x75, 0x8f, 0x29, 0x0b};
        out.Raw(kFooterEnd, sizeof kFooterEnd);
    }
    return out.bytes;
}

// ---- ASCII

static void AppendInteger(std::string& s, int64_t v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// The shortest text that reads back as the same double, always with a point,
// an exponent, or as inf or nan, so that it reads back as a real.
static void AppendReal(std::string& s, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    s += text;
    // The letters catch exponents, inf and nan: 3 becomes "3.0", while "0.5" and "1e+30" stay as
    // they are.
    if (text.find_first_of(".eni") == std::string_view::npos) s += ".0";
}

static void AppendQuoted(std::string& s, const std::string& text) {
    s += '"';
    for (char c : text) {
        if (c == '"')
            s += "&quot;";
        else
            s += c;
    }
    s += '"';
}

static void AppendIndent(std::string& s, int depth) { s.append(static_cast<size_t>(depth), '\t'); }

template <typename V>
static void AppendList(std::string& s, const std::vector<V>& values, bool real, bool multiline,
                       int depth) {
    // With multiline set, 20 values break before indexes 8 and 16, giving lines of 8, 8 and 4. The
    // comma stays at the end of the broken line, and an empty list writes nothing.
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            s += ',';
            // 6.x files break long lists after a comma; the reader joins them.
            if (multiline && i % 8 == 0) {
                s += '\n';
                AppendIndent(s, depth + 1);
            }
        }
        if (real)
            AppendReal(s, static_cast<double>(values[i]));
        else
            AppendInteger(s, static_cast<int64_t>(values[i]));
    }
}

// The depth is that of the owning element, so the values sit one tab deeper and the closing brace
// lines up with the element's name.
template <typename V>
static void AppendArray(std::string& s, const std::vector<V>& values, bool real, bool sevenX,
                        int depth) {
    if (!sevenX) {
        AppendList(s, values, real, true, depth);
        return;
    }
    s += '*';
    AppendInteger(s, static_cast<int64_t>(values.size()));
    s += " {\n";
    AppendIndent(s, depth + 1);
    s += "a: ";
    AppendList(s, values, real, false, depth);
    s += '\n';
    AppendIndent(s, depth);
    s += '}';
}

static void AppendElement(std::string& s, const FbxElement& e, bool sevenX, int depth) {
    AppendIndent(s, depth);
    s += e.name;
    s += ": ";
    for (size_t i = 0; i < e.properties.size(); ++i) {
        const FbxProperty& p = e.properties[i];
        if (i > 0) s += ", ";
        switch (p.code) {
        case 'F':
        case 'D': AppendReal(s, p.real); break;
        case 'S':
        case 'R': AppendQuoted(s, p.text); break;
        case 'W': s += p.text; break;
        case 'f':
        case 'd': AppendArray(s, p.reals, true, sevenX, depth); break;
        case 'i':
        case 'l':
        case 'b':
        case 'c': AppendArray(s, p.integers, false, sevenX, depth); break;
        // Takes the scalar integer codes, and unknown codes too, which come out as their integer
        // value.
        default: AppendInteger(s, p.integer); break;
        }
    }
    // The same condition as in WriteRecord, so braces appear just where the binary form has a
    // closing null record.
    if (!e.children.empty() || e.properties.empty()) {
        s += " {\n";
        for (const FbxElement& child : e.children) AppendElement(s, child, sevenX, depth + 1);
        AppendIndent(s, depth);
        s += '}';
    }
    s += '\n';
}

static std::string WriteAscii(const FbxDocument& doc, const FbxWriteOptions& options) {
    std::string s;
    if (options.versionComment) {
        s += "; FBX ";
        // Splits the version into its digits and drops the last: 7400 gives 7, 4 and 0, and 6100
        // gives 6, 1 and 0.
        AppendInteger(s, doc.version / 1000);
        s += '.';
        AppendInteger(s, doc.version / 100 % 10);
        s += '.';
        AppendInteger(s, doc.version / 10 % 10);
        s += " project file\n";
    }
    for (const FbxElement& e : doc.root.children) AppendElement(s, e, doc.version >= 7000, 0);
    return s;
}

std::string WriteFbx(const FbxDocument& doc, const FbxWriteOptions& options) {
    return options.binary ? WriteBinary(doc, options) : WriteAscii(doc, options);
}
