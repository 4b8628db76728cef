#include "fbx_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

// ---- the tree

static bool IsIntegerCode(char code) {
    return code == 'Y' || code == 'C' || code == 'I' || code == 'L' || code == 'Z';
}

static int64_t TruncateReal(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

bool FbxProperty::IsNumber() const { return IsIntegerCode(code) || code == 'F' || code == 'D'; }

double FbxProperty::AsReal() const {
    if (IsIntegerCode(code)) return static_cast<double>(integer);
    if (code == 'F' || code == 'D') return real;
    return 0.0;
}

int64_t FbxProperty::AsInteger() const {
    if (IsIntegerCode(code)) return integer;
    if (code == 'F' || code == 'D') return TruncateReal(real);
    return 0;
}

const FbxElement* FbxElement::Child(const char* childName) const {
    // The name's length once, not once per child as string == char* would.
    const size_t length = std::strlen(childName);
    for (const FbxElement& child : children)
        if (child.name.size() == length && std::memcmp(child.name.data(), childName, length) == 0) return &child;
    return nullptr;
}

std::vector<double> ElementReals(const FbxElement& element) {
    std::vector<double> values;
    if (!element.properties.empty()) {
        const FbxProperty& first = element.properties[0];
        if (first.code == 'f' || first.code == 'd') return first.reals;
        if (first.code == 'i' || first.code == 'l' || first.code == 'b') {
            values.reserve(first.integers.size());
            for (int64_t v : first.integers) values.push_back(static_cast<double>(v));
            return values;
        }
    }
    for (const FbxProperty& p : element.properties)
        if (p.IsNumber()) values.push_back(p.AsReal());
    return values;
}

std::vector<int64_t> ElementIntegers(const FbxElement& element) {
    std::vector<int64_t> values;
    if (!element.properties.empty()) {
        const FbxProperty& first = element.properties[0];
        if (first.code == 'i' || first.code == 'l' || first.code == 'b') return first.integers;
        if (first.code == 'f' || first.code == 'd') {
            values.reserve(first.reals.size());
            for (double v : first.reals) values.push_back(TruncateReal(v));
            return values;
        }
    }
    for (const FbxProperty& p : element.properties)
        if (p.IsNumber()) values.push_back(p.AsInteger());
    return values;
}

static bool Refuse(std::string* error, std::string reason) {
    *error = std::move(reason);
    return false;
}

static std::string VersionRefusal(int64_t version) {
    return "FBX version " + std::to_string(version) + " is not supported (6000 and later are read)";
}

// ---- binary

static uint8_t Swap(uint8_t v) { return v; }
static uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
static uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
static uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <size_t N> struct UnsignedOf;
template <> struct UnsignedOf<1> { using Type = uint8_t; };
template <> struct UnsignedOf<2> { using Type = uint16_t; };
template <> struct UnsignedOf<4> { using Type = uint32_t; };
template <> struct UnsignedOf<8> { using Type = uint64_t; };

// A T stored at p, in the file's byte order.
template <typename T>
static T Load(const unsigned char* p, bool swap) {
    typename UnsignedOf<sizeof(T)>::Type u;
    std::memcpy(&u, p, sizeof u);
    if (swap) u = Swap(u);
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// count values of type From at src, widened to To at dst. src may lie inside
// dst's own bytes at or after dst: value k is read before it is written, and
// writing it ends where value k + 1 starts at the earliest, so a pass front to
// back widens in place.
template <typename From, typename To>
static void Widen(const unsigned char* src, unsigned char* dst, size_t count, bool swap) {
    if (sizeof(From) == sizeof(To) && !swap) {
        if (src != dst && count > 0) std::memmove(dst, src, count * sizeof(To));
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        To v = static_cast<To>(Load<From>(src + k * sizeof(From), swap));
        std::memcpy(dst + k * sizeof(To), &v, sizeof v);
    }
}

// Inflates a zlib stream into exactly size bytes at out. An empty string when
// it gives exactly that, else what is wrong.
static const char* InflateExactly(const unsigned char* in, uint32_t inSize, unsigned char* out,
                                  size_t size) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return "cannot be inflated (out of memory)";
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = inSize;
    size_t produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK && produced < size) {
        size_t room = size - produced;
        zs.next_out = out + produced;
        zs.avail_out = static_cast<uInt>(room < (1u << 30) ? room : (1u << 30));
        uInt before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break; // input used up
    }
    const char* fault = "";
    if (rc == Z_STREAM_END) {
        if (produced < size) fault = "inflates to fewer bytes than its values need";
    } else if (rc == Z_OK && produced == size) {
        // Full: the stream must end here, with nothing more to give.
        unsigned char extra;
        zs.next_out = &extra;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0)
            fault = "inflates to more bytes than its values need";
        else if (rc != Z_STREAM_END)
            fault = rc == Z_BUF_ERROR ? "has compressed data cut short" : "has damaged compressed data";
    } else if (rc == Z_BUF_ERROR || rc == Z_OK) {
        fault = "has compressed data cut short";
    } else {
        fault = "has damaged compressed data";
    }
    inflateEnd(&zs);
    return fault;
}

namespace {

struct BinaryParser {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool swap = false;  // big-endian file
    bool wide = false;  // 64-bit record fields (7500 and later)
    std::string* error = nullptr;

    size_t FieldSize() const { return wide ? 8 : 4; }
    size_t HeaderSize() const { return 3 * FieldSize() + 1; }
    uint64_t Field(size_t at) const {
        return wide ? Load<uint64_t>(data + at, swap) : Load<uint32_t>(data + at, swap);
    }

    // "damaged FBX file: record at byte 1234 ends past its parent"
    bool Damaged(const char* what, size_t at, const std::string& fault) {
        return Refuse(error, std::string("damaged FBX file: ") + what + " at byte " + std::to_string(at) + " " + fault);
    }

    bool ParseArray(size_t& at, size_t listEnd, char code, FbxProperty& p);
    bool ParseProperty(size_t& at, size_t listEnd, FbxProperty& p);
    bool ParseList(size_t pos, size_t end, int depth, FbxElement& parent);
};

} // namespace

bool BinaryParser::ParseArray(size_t& at, size_t listEnd, char code, FbxProperty& p) {
    size_t start = at - 1;
    if (listEnd - at < 12) return Damaged("array", start, "runs past its record's property list");
    uint32_t count = Load<uint32_t>(data + at, swap);
    uint32_t encoding = Load<uint32_t>(data + at + 4, swap);
    uint32_t length = Load<uint32_t>(data + at + 8, swap);
    at += 12;
    if (length > listEnd - at) return Damaged("array", start, "runs past its record's property list");
    size_t elementSize = code == 'd' || code == 'l' ? 8 : code == 'b' || code == 'c' ? 1 : 4;
    uint64_t bytes = uint64_t{count} * elementSize;
    if (encoding == 0) {
        if (bytes != length)
            return Damaged("array", start,
                           "holds " + std::to_string(length) + " bytes for " + std::to_string(count) + " values");
    } else if (encoding == 1) {
        // Deflate never inflates more than about 1032 times its size.
        if (bytes > uint64_t{length} * 1032)
            return Damaged("array", start, "declares more values than its compressed data can hold");
    } else {
        return Damaged("array", start, "has an unknown encoding " + std::to_string(encoding));
    }

    unsigned char* dst;
    if (code == 'f' || code == 'd') {
        p.reals.resize(count);
        dst = reinterpret_cast<unsigned char*>(p.reals.data());
    } else {
        p.integers.resize(count);
        dst = reinterpret_cast<unsigned char*>(p.integers.data());
    }
    const unsigned char* src = data + at;
    if (encoding == 1) {
        // Inflate into the top of the final buffer, then widen in place.
        unsigned char* top = dst + (size_t{count} * 8 - bytes);
        const char* fault = InflateExactly(data + at, length, top, bytes);
        if (*fault) return Damaged("array", start, fault);
        src = top;
    }
    switch (code) {
    case 'f': Widen<float, double>(src, dst, count, swap); break;
    case 'd': Widen<double, double>(src, dst, count, swap); break;
    case 'i': Widen<int32_t, int64_t>(src, dst, count, swap); break;
    case 'l': Widen<int64_t, int64_t>(src, dst, count, swap); break;
    default: Widen<uint8_t, int64_t>(src, dst, count, swap); break;
    }
    at += length;
    return true;
}

bool BinaryParser::ParseProperty(size_t& at, size_t listEnd, FbxProperty& p) {
    size_t start = at;
    char code = static_cast<char>(data[at++]);
    p.code = code;
    size_t left = listEnd - at;
    auto need = [&](size_t n) { return left >= n ? true : Damaged("property", start, "runs past its record's property list"); };
    switch (code) {
    case 'Y':
        if (!need(2)) return false;
        p.integer = Load<int16_t>(data + at, swap);
        at += 2;
        return true;
    case 'C':
    case 'Z':
        if (!need(1)) return false;
        p.integer = data[at];
        at += 1;
        return true;
    case 'I':
        if (!need(4)) return false;
        p.integer = Load<int32_t>(data + at, swap);
        at += 4;
        return true;
    case 'L':
        if (!need(8)) return false;
        p.integer = Load<int64_t>(data + at, swap);
        at += 8;
        return true;
    case 'F':
        if (!need(4)) return false;
        p.real = Load<float>(data + at, swap);
        at += 4;
        return true;
    case 'D':
        if (!need(8)) return false;
        p.real = Load<double>(data + at, swap);
        at += 8;
        return true;
    case 'S':
    case 'R': {
        if (!need(4)) return false;
        uint32_t length = Load<uint32_t>(data + at, swap);
        at += 4;
        if (length > listEnd - at) return Damaged("string", start, "runs past its record's property list");
        p.text.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return true;
    }
    case 'f':
    case 'd':
    case 'l':
    case 'i':
    case 'b': return ParseArray(at, listEnd, code, p);
    case 'c': // a byte array as some writers have it: the same as 'b'
        p.code = 'b';
        return ParseArray(at, listEnd, code, p);
    default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(code));
        return Damaged("property", start, std::string("has an unknown type code ") + hex);
    }
    }
}

// The records of one list, from pos up to end (the parent's end, or the
// file's), into parent. The list stops at a null record.
bool BinaryParser::ParseList(size_t pos, size_t end, int depth, FbxElement& parent) {
    const size_t header = HeaderSize();
    while (pos < end) {
        if (end - pos < header) {
            if (depth == 1) return true; // a few bytes of footer after the last record
            return Damaged("record", pos, "is cut short by its parent's end");
        }
        uint64_t recordEnd = Field(pos);
        uint64_t propertyCount = Field(pos + FieldSize());
        uint64_t listLength = Field(pos + 2 * FieldSize());
        size_t nameLength = data[pos + 3 * FieldSize()];
        if (recordEnd == 0 && propertyCount == 0 && listLength == 0 && nameLength == 0) return true;
        if (recordEnd > end)
            return Damaged("record", pos, depth == 1 ? "ends past the end of the file" : "ends past its parent");
        size_t nameAt = pos + header;
        if (recordEnd < nameAt) return Damaged("record", pos, "ends before its own contents");
        if (nameLength > recordEnd - nameAt) return Damaged("record", pos, "has a name running past its end");
        size_t listAt = nameAt + nameLength;
        if (listLength > recordEnd - listAt) return Damaged("record", pos, "has a property list longer than the record");
        if (depth > kFbxMaxNesting)
            return Damaged("record", pos, "is nested deeper than " + std::to_string(kFbxMaxNesting) + " levels");
        size_t listEnd = listAt + listLength;
        // Every property takes one byte at least.
        if (propertyCount > listLength) return Damaged("record", pos, "declares more properties than its list holds");

        parent.children.emplace_back();
        FbxElement& e = parent.children.back();
        e.name.assign(reinterpret_cast<const char*>(data + nameAt), nameLength);
        // The count only bounds the reservation: every property is read
        // from bytes that are there before it is kept.
        e.properties.reserve(static_cast<size_t>(std::min<uint64_t>(propertyCount, listLength / 2)));
        size_t at = listAt;
        for (uint64_t i = 0; i < propertyCount; ++i) {
            if (at >= listEnd) return Damaged("record", pos, "declares more properties than its list holds");
            if (!ParseProperty(at, listEnd, e.properties.emplace_back())) return false;
        }
        if (recordEnd > listEnd && !ParseList(listEnd, recordEnd, depth + 1, e)) return false;
        pos = recordEnd;
    }
    return true;
}

static const char kBinaryMagic[] = "Kaydara FBX Binary  \0\x1a"; // then 0 or 1, then the version

static bool ParseBinary(const unsigned char* data, size_t size, FbxDocument* doc, std::string* error) {
    if (size < 27) return Refuse(error, "damaged FBX file: the binary header is cut short");
    if (std::memcmp(data, kBinaryMagic, 22) != 0 || data[22] > 1)
        return Refuse(error, "damaged FBX file: the binary header is not an FBX header");
    BinaryParser parser;
    parser.data = data;
    parser.size = size;
    parser.swap = data[22] == 1;
    uint32_t version = Load<uint32_t>(data + 23, parser.swap);
    if (version < 6000) return Refuse(error, VersionRefusal(version));
    parser.wide = version >= 7500;
    parser.error = error;
    doc->version = version;
    doc->binary = true;
    doc->bigEndian = parser.swap;
    return parser.ParseList(27, size, 1, doc->root);
}

// ---- ASCII

namespace {

// Numbers of one value list while every value is a number: the bits of each
// (an int64, or a double's bit pattern once a real appears) and, once the
// list mixes kinds, which of the two each one is.
struct NumberRun {
    std::vector<int64_t> bits;
    std::vector<bool> isReal; // filled only once a real appears
    bool anyReal = false;

    void Clear() {
        bits.clear();
        isReal.clear();
        anyReal = false;
    }
    void AddInteger(int64_t v) {
        if (anyReal) isReal.push_back(false);
        bits.push_back(v);
    }
    void AddReal(double v) {
        if (!anyReal) {
            anyReal = true;
            isReal.assign(bits.size(), false);
        }
        isReal.push_back(true);
        int64_t b;
        std::memcpy(&b, &v, sizeof b);
        bits.push_back(b);
    }
    double Real(size_t i) const {
        if (!anyReal || !isReal[i]) return static_cast<double>(bits[i]);
        double v;
        std::memcpy(&v, &bits[i], sizeof v);
        return v;
    }
    FbxProperty Single(size_t i) const {
        FbxProperty p;
        if (anyReal && isReal[i]) {
            p.code = 'D';
            p.real = Real(i);
        } else {
            p.code = 'L';
            p.integer = bits[i];
        }
        return p;
    }
    // The whole run as one array property ('l' when every value is an integer).
    void MoveToArray(FbxProperty& p) {
        if (!anyReal) {
            p.code = 'l';
            p.integers = std::move(bits);
        } else {
            p.code = 'd';
            p.reals.resize(bits.size());
            for (size_t i = 0; i < bits.size(); ++i) p.reals[i] = Real(i);
        }
        Clear();
    }
};

// The characters that end a name, a number or a bare word.
struct DelimiterTable {
    bool is[256] = {};
    constexpr DelimiterTable() {
        for (unsigned char c : {' ', '\t', '\r', '\n', ',', '{', '}', ';', '"', ':'}) is[c] = true;
    }
};
constexpr DelimiterTable kDelimiters;

static bool IsDelimiter(char c) { return kDelimiters.is[static_cast<unsigned char>(c)]; }

static bool EqualsNoCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

// The spellings of infinities and NaNs Windows tools write: 1.#INF, -1.#IND,
// 1.#QNAN, 1.#SNAN, any case, with any digits after them.
static bool ParseWindowsSpecial(std::string_view token, double* value) {
    bool negative = false;
    if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    if (token.size() < 3 || token.substr(0, 3) != "1.#") return false;
    token.remove_prefix(3);
    size_t letters = 0;
    while (letters < token.size() && !(token[letters] >= '0' && token[letters] <= '9')) ++letters;
    for (size_t i = letters; i < token.size(); ++i)
        if (token[i] < '0' || token[i] > '9') return false;
    std::string_view word = token.substr(0, letters);
    double v;
    if (EqualsNoCase(word, "INF"))
        v = std::numeric_limits<double>::infinity();
    else if (EqualsNoCase(word, "IND") || EqualsNoCase(word, "QNAN") || EqualsNoCase(word, "SNAN"))
        v = std::numeric_limits<double>::quiet_NaN();
    else
        return false;
    *value = negative ? -v : v;
    return true;
}

// The common short real: at most 19 digits that make an integer m up to
// 2^53, and a power of ten within 10^22, so m and the power are both exact
// doubles and the one multiplication or division is correctly rounded.
// False (nothing read) for anything else, which from_chars then takes.
static bool ReadShortReal(const char* s, const char* end, double* value, const char** stop) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* q = s;
    bool negative = q < end && *q == '-';
    if (negative) ++q;
    uint64_t m = 0;
    int digits = 0, exponent = 0;
    for (; q < end && static_cast<unsigned>(*q - '0') < 10; ++q) {
        if (++digits > 19) return false;
        m = m * 10 + static_cast<unsigned>(*q - '0');
    }
    if (q < end && *q == '.') {
        for (++q; q < end && static_cast<unsigned>(*q - '0') < 10; ++q) {
            if (++digits > 19) return false;
            m = m * 10 + static_cast<unsigned>(*q - '0');
            --exponent;
        }
    }
    if (digits == 0) return false;
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negativeExponent = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) ++q;
        int e = 0, exponentDigits = 0;
        for (; q < end && static_cast<unsigned>(*q - '0') < 10; ++q) {
            if (++exponentDigits > 3) return false;
            e = e * 10 + (*q - '0');
        }
        if (exponentDigits == 0) return false;
        exponent += negativeExponent ? -e : e;
    }
    if ((q < end && !IsDelimiter(*q)) || m > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    double v = static_cast<double>(m);
    v = exponent < 0 ? v / kPowers[-exponent] : v * kPowers[exponent];
    *value = negative ? -v : v;
    *stop = q;
    return true;
}

// Text from the file for a one-line reason: quoted, control bytes shown as
// '?', cut after a few dozen bytes.
static std::string Quote(const char* from, const char* to) {
    std::string text = "\"";
    for (const char* q = from; q < to && q - from < 40; ++q)
        text += static_cast<unsigned char>(*q) < 0x20 || *q == 0x7f ? '?' : *q;
    if (to - from > 40) text += "...";
    return text + "\"";
}

struct AsciiParser {
    const char* begin = nullptr;
    const char* p = nullptr;
    const char* end = nullptr;
    std::string* error = nullptr;
    NumberRun run; // the current element's values, reused from element to element

    int LineAt(const char* at) const {
        int line = 1;
        for (const char* q = begin; q < at;) {
            const void* nl = std::memchr(q, '\n', static_cast<size_t>(at - q));
            if (!nl) break;
            ++line;
            q = static_cast<const char*>(nl) + 1;
        }
        return line;
    }
    // "damaged FBX file: string at line 12 is not closed"
    bool Damaged(const std::string& what, const char* at, const std::string& fault) {
        return Refuse(error, "damaged FBX file: " + what + " at line " + std::to_string(LineAt(at)) + " " + fault);
    }

    // Spaces and a comment, up to the end of the line. These two run between
    // every two numbers of an array: kept inline whatever the optimiser
    // decides for the program around them (the converter's link-time
    // optimisation otherwise left them out of line, a quarter more time for
    // an ASCII file's parse than the same code in bench/import_only).
    __attribute__((always_inline)) void SkipSpace() {
        while (p < end) {
            char c = *p;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p;
            } else if (c == ';') {
                const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
                p = nl ? static_cast<const char*>(nl) : end;
            } else {
                break;
            }
        }
    }
    // Spaces, comments and line ends.
    __attribute__((always_inline)) void SkipBlank() {
        for (;;) {
            SkipSpace();
            if (p < end && *p == '\n')
                ++p;
            else
                return;
        }
    }

    const char* TokenEnd(const char* from) const {
        while (from < end && !IsDelimiter(*from)) ++from;
        return from;
    }

    enum class Number { kNone, kInteger, kReal };
    Number ParseNumber(int64_t* integer, double* real);
    bool ParseString(FbxProperty& p);
    bool ParseArray(FbxProperty& p);
    bool ParseValues(FbxElement& e);
    bool ParseElements(FbxElement& parent, int depth, const char* opening);
};

} // namespace

// A number at p, straight from the buffer; p moves past it. kNone (p
// unmoved) when the token there is no number.
AsciiParser::Number AsciiParser::ParseNumber(int64_t* integer, double* real) {
    const char* s = p;
    if (s < end && *s == '+') { // from_chars takes no plus sign
        ++s;
        if (s < end && *s == '-') return Number::kNone;
    }
    // Most numbers are short integers or short reals: read the digits once,
    // and go to from_chars for a real or a very long integer only.
    const char* q = s;
    bool negative = q < end && *q == '-';
    if (negative) ++q;
    const char* digits = q;
    uint64_t magnitude = 0;
    while (q < end && q - digits < 18 && static_cast<unsigned>(*q - '0') < 10)
        magnitude = magnitude * 10 + static_cast<unsigned>(*q++ - '0');
    if (q > digits && (q == end || IsDelimiter(*q))) {
        *integer = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        p = q;
        return Number::kInteger;
    }
    if (q - digits == 18) {
        auto ri = std::from_chars(s, end, *integer);
        if (ri.ec == std::errc() && (ri.ptr == end || IsDelimiter(*ri.ptr))) {
            p = ri.ptr;
            return Number::kInteger;
        }
    }
    if (ReadShortReal(s, end, real, &p)) return Number::kReal;
    auto rd = std::from_chars(s, end, *real, std::chars_format::general);
    if (rd.ptr != s && (rd.ptr == end || IsDelimiter(*rd.ptr))) {
        if (rd.ec == std::errc()) {
            p = rd.ptr;
            return Number::kReal;
        }
        if (rd.ec == std::errc::result_out_of_range) {
            // Beyond double's range: strtod gives the rounded infinity, zero
            // or denormal.
            std::string text(p, rd.ptr);
            *real = std::strtod(text.c_str(), nullptr);
            p = rd.ptr;
            return Number::kReal;
        }
    }
    const char* tokenEnd = TokenEnd(p);
    if (ParseWindowsSpecial(std::string_view(p, static_cast<size_t>(tokenEnd - p)), real)) {
        p = tokenEnd;
        return Number::kReal;
    }
    return Number::kNone;
}

bool AsciiParser::ParseString(FbxProperty& p_) {
    const char* open = p;
    const void* close = std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1));
    if (!close) return Damaged("string", open, "is not closed");
    const char* stop = static_cast<const char*>(close);
    p_.code = 'S';
    std::string& text = p_.text;
    text.reserve(static_cast<size_t>(stop - open - 1));
    for (const char* q = open + 1; q < stop;) {
        if (*q == '&' && stop - q >= 6 && std::memcmp(q, "&quot;", 6) == 0) {
            text += '"';
            q += 6;
        } else {
            text += *q++;
        }
    }
    p = stop + 1;
    return true;
}

// `*N { a: v,v,... }`: one array property holding the values, which must be
// N. The count is checked once they are read, never used to allocate.
bool AsciiParser::ParseArray(FbxProperty& prop) {
    const char* start = p;
    ++p; // '*'
    uint64_t declared = 0;
    auto r = std::from_chars(p, end, declared);
    if (r.ec != std::errc()) return Damaged("array", start, "has a count that is not a number");
    p = r.ptr;
    SkipBlank();
    if (p >= end || *p != '{') return Damaged("array", start, "has no '{'");
    ++p;
    SkipBlank();
    // Integers go straight into the property's integer array; at the first
    // real, those move over to its real array, which takes the rest.
    std::vector<int64_t>& integers = prop.integers;
    std::vector<double>& reals = prop.reals;
    bool anyReal = false;
    size_t count = 0;
    if (p < end && *p != '}') {
        const char* name = p;
        p = TokenEnd(p);
        if (p == name || p >= end || *p != ':') return Damaged("array", start, "has no 'a:'");
        ++p;
        // Every value takes two bytes at least, its comma included.
        size_t room = static_cast<size_t>(std::min<uint64_t>(declared, static_cast<uint64_t>(end - p) / 2 + 1));
        integers.reserve(room);
        SkipBlank();
        while (p < end && *p != '}') {
            int64_t integer;
            double real;
            const char* at = p;
            Number kind = ParseNumber(&integer, &real);
            if (kind == Number::kNone) return Damaged("array value", at, "is not a number");
            if (kind == Number::kReal && !anyReal) {
                anyReal = true;
                reals.reserve(room);
                for (int64_t v : integers) reals.push_back(static_cast<double>(v));
                std::vector<int64_t>().swap(integers);
            }
            if (anyReal)
                reals.push_back(kind == Number::kInteger ? static_cast<double>(integer) : real);
            else
                integers.push_back(integer);
            ++count;
            SkipBlank();
            if (p < end && *p == ',') {
                ++p;
                SkipBlank();
            } else if (p < end && *p != '}') {
                return Damaged("array value", p, "does not follow a comma");
            }
        }
    }
    if (p >= end) return Damaged("array", start, "is not closed");
    ++p; // '}'
    if (count != declared)
        return Damaged("array", start, "declares " + std::to_string(declared) + " values and holds " + std::to_string(count));
    prop.code = anyReal ? 'd' : 'l';
    return true;
}

// The values after `Name:`, to the end of the line or over the next ones while
// a line ends in a comma. Numbers gather in run while nothing else appears,
// so a long list becomes one array without a property per number.
bool AsciiParser::ParseValues(FbxElement& e) {
    run.Clear();
    bool direct = false; // a value other than a number was seen: one property each
    auto flush = [&] {
        if (direct) return;
        direct = true;
        e.properties.reserve(run.bits.size() + 1);
        for (size_t i = 0; i < run.bits.size(); ++i) e.properties.push_back(run.Single(i));
        run.Clear();
    };
    for (;;) {
        SkipSpace();
        if (p >= end) break;
        char c = *p;
        if (c == ',') { // an empty value, as in `Content: , "..."`
            ++p;
            SkipBlank();
            continue;
        }
        if (c == '\n' || c == '{' || c == '}') break;
        if (c == ':') return Damaged("':'", p, "stands where a value should");
        if (c == '"') {
            flush();
            e.properties.emplace_back();
            if (!ParseString(e.properties.back())) return false;
        } else if (c == '*' && p + 1 < end && p[1] >= '0' && p[1] <= '9') {
            flush();
            e.properties.emplace_back();
            if (!ParseArray(e.properties.back())) return false;
        } else {
            int64_t integer;
            double real;
            const char* at = p;
            Number kind = ParseNumber(&integer, &real);
            if (kind == Number::kNone) {
                const char* stop = TokenEnd(p);
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '_'))
                    return Damaged("value " + Quote(p, stop), at, "is not a number");
                flush();
                e.properties.emplace_back();
                e.properties.back().code = 'W';
                e.properties.back().text.assign(p, stop);
                p = stop;
            } else if (direct) {
                FbxProperty& prop = e.properties.emplace_back();
                if (kind == Number::kInteger) {
                    prop.code = 'L';
                    prop.integer = integer;
                } else {
                    prop.code = 'D';
                    prop.real = real;
                }
            } else if (kind == Number::kInteger) {
                run.AddInteger(integer);
            } else {
                run.AddReal(real);
            }
        }
        SkipSpace();
        if (p < end && *p == ',') {
            ++p;
            SkipBlank(); // a line ending in a comma goes on on the next
            continue;
        }
        if (p < end && *p != '\n' && *p != '{' && *p != '}')
            return Damaged("value", p, "does not follow a comma");
        break;
    }
    if (!direct) {
        if (run.bits.size() == 1) {
            e.properties.push_back(run.Single(0));
        } else if (run.bits.size() > 1) {
            e.properties.emplace_back();
            run.MoveToArray(e.properties.back());
        }
        run.Clear();
    }
    return true;
}

// Elements up to the '}' closing the block opened at opening, or to the end
// of the file when opening is null.
bool AsciiParser::ParseElements(FbxElement& parent, int depth, const char* opening) {
    for (;;) {
        SkipBlank();
        if (p >= end) {
            if (opening) return Damaged("block", opening, "is not closed");
            return true;
        }
        if (*p == '}') {
            if (!opening) return Damaged("'}'", p, "closes no block");
            ++p;
            return true;
        }
        const char* name = p;
        p = TokenEnd(p);
        if (p == name) return Damaged(std::string("'") + *p + "'", p, "stands where an element name should");
        const char* nameEnd = p;
        SkipSpace();
        if (p >= end || *p != ':')
            return Damaged("element " + Quote(name, nameEnd), name, "has no ':'");
        ++p;
        if (depth > kFbxMaxNesting)
            return Damaged("element", name, "is nested deeper than " + std::to_string(kFbxMaxNesting) + " levels");
        parent.children.emplace_back();
        FbxElement& e = parent.children.back();
        e.name.assign(name, nameEnd);
        if (!ParseValues(e)) return false;
        // The block may open on the line of the values or on the next.
        const char* afterValues = p;
        SkipBlank();
        if (p < end && *p == '{') {
            const char* open = p++;
            if (!ParseElements(e, depth + 1, open)) return false;
        } else {
            p = afterValues;
        }
    }
}

// The version a `; FBX 7.4.0 project file` comment among the file's first
// lines gives (7400), or -1.
static int64_t CommentVersion(const char* p, const char* end) {
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        if (p >= end || *p != ';') return -1;
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lineEnd) lineEnd = end;
        const char* q = p + 1;
        while (q < lineEnd && *q == ' ') ++q;
        if (lineEnd - q > 4 && std::memcmp(q, "FBX ", 4) == 0) {
            q += 4;
            int numbers[3] = {0, 0, 0};
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                auto r = std::from_chars(q, lineEnd, numbers[i]);
                ok = r.ec == std::errc() && numbers[i] >= 0 && numbers[i] < 100;
                q = r.ptr;
                if (ok && i < 2) ok = q < lineEnd && *q++ == '.';
            }
            if (ok && lineEnd - q >= 13 && std::memcmp(q, " project file", 13) == 0)
                return int64_t{numbers[0]} * 1000 + numbers[1] * 100 + numbers[2] * 10;
        }
        p = lineEnd;
    }
    return -1;
}

static bool ParseAscii(const unsigned char* data, size_t size, FbxDocument* doc, std::string* error) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    if (size >= 3 && std::memcmp(begin, "\xef\xbb\xbf", 3) == 0) begin += 3; // UTF-8 byte order mark
    int64_t commentVersion = CommentVersion(begin, end);
    AsciiParser parser;
    parser.begin = begin;
    parser.p = begin;
    parser.end = end;
    parser.error = error;
    if (!parser.ParseElements(doc->root, 1, nullptr)) {
        // An older file may fail on what it holds: say why it is refused.
        if (commentVersion >= 0 && commentVersion < 6000) *error = VersionRefusal(commentVersion);
        return false;
    }
    int64_t version = commentVersion;
    bool found = commentVersion >= 0;
    if (const FbxElement* header = doc->root.Child("FBXHeaderExtension"))
        if (const FbxElement* v = header->Child("FBXVersion"))
            if (!v->properties.empty() && v->properties[0].IsNumber()) {
                version = v->properties[0].AsInteger();
                found = true;
            }
    if (!found)
        return Refuse(error, "not an FBX file: it has no version (no FBXHeaderExtension FBXVersion and no "
                             "\"; FBX x.y.z project file\" comment)");
    if (version < 6000) return Refuse(error, VersionRefusal(version));
    if (version > std::numeric_limits<uint32_t>::max())
        return Refuse(error, "damaged FBX file: version " + std::to_string(version) + " is out of range");
    doc->version = static_cast<uint32_t>(version);
    doc->binary = false;
    doc->bigEndian = false;
    return true;
}

// ---- entry points

bool ParseFbx(const unsigned char* data, size_t size, FbxDocument* doc, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    *doc = FbxDocument{};
    bool ok;
    try {
        ok = size >= 18 && std::memcmp(data, kBinaryMagic, 18) == 0 ? ParseBinary(data, size, doc, error)
                                                                   : ParseAscii(data, size, doc, error);
    } catch (const std::bad_alloc&) { // std::length_error cannot come: no size is taken unchecked
        // Arrays that inflate to more than memory holds (up to about a
        // thousand times their compressed size).
        ok = Refuse(error, "not enough memory to read the file");
    }
    if (!ok) *doc = FbxDocument{};
    return ok;
}

namespace {
struct FileBuffer {
    unsigned char* bytes = nullptr;
    ~FileBuffer() { std::free(bytes); }
};
} // namespace

bool ReadFbxFile(const std::string& path, FbxDocument* doc, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    *doc = FbxDocument{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refuse(error, std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st;
    bool statted = fstat(fd, &st) == 0;
    if (!statted || S_ISDIR(st.st_mode)) {
        int code = statted ? EISDIR : errno;
        close(fd);
        return Refuse(error, std::string("cannot read the file: ") + std::strerror(code));
    }
    // A regular file is mapped: the page cache's own pages, with no copy. The
    // mapping goes when the parse is done.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t length = static_cast<size_t>(st.st_size);
        void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped != MAP_FAILED) {
            close(fd);
            bool ok = ParseFbx(static_cast<const unsigned char*>(mapped), length, doc, error);
            munmap(mapped, length);
            return ok;
        }
    }
    // Anything else is read whole, the buffer growing as it fills.
    size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    FileBuffer buffer;
    size_t size = 0;
    for (;;) {
        if (size == capacity || !buffer.bytes) {
            if (buffer.bytes) capacity *= 2;
            void* grown = std::realloc(buffer.bytes, capacity);
            if (!grown) {
                close(fd);
                return Refuse(error, "cannot read the file: not enough memory");
            }
            buffer.bytes = static_cast<unsigned char*>(grown);
        }
        ssize_t got = read(fd, buffer.bytes + size, capacity - size);
        if (got < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            close(fd);
            return Refuse(error, std::string("cannot read the file: ") + std::strerror(code));
        }
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    close(fd);
    return ParseFbx(buffer.bytes, size, doc, error);
}
