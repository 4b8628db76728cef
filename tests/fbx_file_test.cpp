// The FBX file format reader: round trips through the test writer in every
// encoding, version, byte order and compression; hand-written files for what
// the writer cannot show; and the refusal of damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fbx_file.h"
#include "fbx_writer.h"
#include "test_support.h"

namespace {

// NaN compares unequal to itself, so expected values built from kNaN have to be checked with
// SameReal and not with ==.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the code and the integer and leaves the other payload fields at their defaults. Difference
// compares all payload fields whatever the code, so a builder that filled a second field would
// make a correct read look wrong.
FbxProperty Int(char code, int64_t v) {
    FbxProperty p;
    p.code = code;
    p.integer = v;
    return p;
}
FbxProperty Real(char code, double v) {
    FbxProperty p;
    p.code = code;
    p.real = v;
    return p;
}
// Takes a std::string, so a caller can pass embedded NUL bytes by giving an explicit length. A
// bare literal would end at its first NUL.
FbxProperty Text(char code, std::string v) {
    FbxProperty p;
    p.code = code;
    p.text = std::move(v);
    return p;
}
FbxProperty Reals(char code, std::vector<double> v) {
    FbxProperty p;
    p.code = code;
    p.reals = std::move(v);
    return p;
}
// Serves the integer array codes of every width ('i', 'l', 'b' and 'c'). The tree holds all of
// them as int64_t, so the code alone tells the writer how wide a stored value is.
FbxProperty Integers(char code, std::vector<int64_t> v) {
    FbxProperty p;
    p.code = code;
    p.integers = std::move(v);
    return p;
}
// An element built with an empty name and a list of children stands for a document root. The
// hand-laid binary tests compare against doc.root that way.
FbxElement El(std::string name, std::vector<FbxProperty> properties, std::vector<FbxElement> children = {}) {
    FbxElement e;
    e.name = std::move(name);
    e.properties = std::move(properties);
    e.children = std::move(children);
    return e;
}

// Stricter than == in one way and looser in another: 0.0 and -0.0 differ here, since losing the
// sign of zero is a reader error, while two NaNs count as equal whatever their sign or payload
// bits.
bool SameReal(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// The first difference between two trees, or "" when they are the same.
std::string Difference(const FbxElement& a, const FbxElement& b, const std::string& path = "") {
    // The path grows by one name per level, and the root's name is empty, so a fault in a nested
    // element is reported as "//Objects/Geometry/Vertices property 0: ...".
    std::string here = path + "/" + a.name;
    if (a.name != b.name) return here + ": name \"" + b.name + "\"";
    // The counts must agree before the loop below, which indexes b.properties with positions taken
    // from a.
    if (a.properties.size() != b.properties.size())
        return here + ": " + std::to_string(b.properties.size()) + " properties, expected " +
               std::to_string(a.properties.size());
    for (size_t i = 0; i < a.properties.size(); ++i) {
        const FbxProperty& p = a.properties[i];
        const FbxProperty& q = b.properties[i];
        std::string at = here + " property " + std::to_string(i);
        if (p.code != q.code) return at + ": code '" + q.code + "', expected '" + p.code + "'";
        // The integer, real, text and array fields are all compared, also those the code does not
        // use. A reader that left a stray number in a string property would be caught here.
        if (p.integer != q.integer) return at + ": integer " + std::to_string(q.integer);
        if (!SameReal(p.real, q.real)) return at + ": real " + std::to_string(q.real);
        if (p.text != q.text) return at + ": text \"" + q.text + "\"";
        if (p.integers != q.integers) return at + ": integers differ";
        // Reals are compared one at a time through SameReal, because comparing the vectors with ==
        // would fail on NaN and would let -0.0 pass for 0.0. The size check comes first so that
        // q.reals[k] stays in range.
        if (p.reals.size() != q.reals.size()) return at + ": " + std::to_string(q.reals.size()) + " reals";
        for (size_t k = 0; k < p.reals.size(); ++k)
            if (!SameReal(p.reals[k], q.reals[k])) return at + ": real " + std::to_string(k) + " differs";
    }
    if (a.children.size() != b.children.size())
        return here + ": " + std::to_string(b.children.size()) + " children, expected " +
               std::to_string(a.children.size());
    for (size_t i = 0; i < a.children.size(); ++i) {
        // A child's difference is returned as soon as it is found, so the message names the first
        // one in document order, with a parent's own properties checked before its children.
        std::string d = Difference(a.children[i], b.children[i], here);
        if (!d.empty()) return d;
    }
    return "";
}

// A tree holding every property code with the values that test each one's
// range and precision, in nested records.
FbxDocument SampleDocument(uint32_t version) {
    FbxDocument doc;
    doc.version = version;
    // Holds the double edge cases: a signed zero, the subnormal 1e-310, the largest finite double,
    // and a value with more digits than a double keeps. Infinity and NaN are at the end.
    std::vector<double> reals = {0.0, -0.0, 0.1, -2.5, 3.0, 1e-310, 1.7976931348623157e308, 123456789.123456789,
                                 kInf, -kInf, kNaN};
    // Each finite value is exactly representable as a float, or the trip through 4 bytes would
    // change it. That is why 0.1 appears as 0.100000001490116119384765625, the double equal to the
    // float nearest 0.1.
    std::vector<double> floats = {0.0, -0.0, 0.5, -3.25, 3.0, double(std::numeric_limits<float>::denorm_min()), 3.4028234663852886e38, 0.100000001490116119384765625,
                                  kInf, -kInf, kNaN};
    // Strings with NUL or high bytes are built with explicit lengths so that the whole value
    // reaches the writer. The smallest int is written -2147483647 - 1 because 2147483648 does not
    // fit an int before the minus is applied. Empty strings, an empty array, embedded quotes and
    // UTF-8 text test the quoting and length handling of both encodings.
    doc.root.children = {
        El("FBXHeaderExtension", {}, {El("FBXHeaderVersion", {Int('I', 1003)})}),
        El("Objects", {},
           {
               El("Model", {Int('L', 1234567890123LL), Text('S', std::string("Cube\0\x01Model", 12)), Text('S', "Mesh")},
                  {
                      El("Version", {Int('I', 232)}),
                      El("Properties70", {}, {El("P", {Text('S', "Lcl Translation"), Text('S', "Vector3D"),
                                                       Text('S', ""), Text('S', "A"), Real('D', 1.0),
                                                       Real('D', -0.000123), Real('D', 1e300)})}),
                      El("Shading", {Text('W', "Y")}),
                      El("Culling", {Text('S', "say \"hi\"")}),
                      El("Name", {Text('S', "W\xc3\xbcrfel \xe2\x98\x83")}),
                  }),
               El("Geometry", {Int('L', -7), Text('S', "Geometry::"), Text('S', "Mesh")},
                  {
                      El("Vertices", {Reals('d', reals)}),
                      El("Floats", {Reals('f', floats)}),
                      El("PolygonVertexIndex", {Integers('i', {0, 1, -3, 2147483647, -2147483647 - 1})}),
                      El("Edges", {Integers('l', {std::numeric_limits<int64_t>::min(),
                                                  std::numeric_limits<int64_t>::max(), 0, -1})}),
                      El("Bools", {Integers('b', {0, 1, 255, 1})}),
                      El("Empty", {Reals('d', {})}),
                  }),
           }),
        El("Scalars", {Int('Y', -32768), Int('C', 1), Int('I', -2147483647 - 1), Int('L', std::numeric_limits<int64_t>::min()),
                       Int('Z', 200), Real('F', -1.5), Real('D', 0.1), Text('S', "x"), Text('R', std::string("\0\xff\x01", 3))}),
        El("Takes", {}, {El("Current", {Text('S', "")})}),
    };
    return doc;
}

// What the binary file reads back as: the tree unchanged, but bare words
// are strings there.
FbxElement BinaryExpected(FbxElement e) {
    // The parameter is a copy, so the caller's tree keeps its 'W' codes and can still serve as the
    // source of what was written.
    for (FbxProperty& p : e.properties)
        if (p.code == 'W') p.code = 'S';
    for (FbxElement& child : e.children) child = BinaryExpected(child);
    return e;
}

// What the ASCII file reads back as: integers 'L', reals 'D', raw bytes
// strings, arrays 'l' or 'd'; values of two numbers or more one array;
// in 6.x, arrays are plain lists, so one of one value is that value and an
// empty one nothing.
FbxElement AsciiExpected(FbxElement e, uint32_t version) {
    // The codes are reduced first because the steps below test for 'L', 'l' and 'd' alone. An 'I'
    // left in place would make a list of integers look like one of reals.
    for (FbxProperty& p : e.properties) {
        if (p.code == 'Y' || p.code == 'C' || p.code == 'I' || p.code == 'Z') p.code = 'L';
        if (p.code == 'F') p.code = 'D';
        if (p.code == 'R') p.code = 'S';
        if (p.code == 'f') p.code = 'd';
        if (p.code == 'i' || p.code == 'b') p.code = 'l';
    }
    // Fewer than two properties never merge, so a lone 5 stays an 'L' value. Text anywhere in the
    // list also prevents merging, because IsNumber is false for it.
    bool allNumbers = e.properties.size() >= 2;
    bool allIntegers = true;
    for (const FbxProperty& p : e.properties) {
        allNumbers = allNumbers && p.IsNumber();
        allIntegers = allIntegers && p.code == 'L';
    }
    if (allNumbers) {
        FbxProperty array;
        // One real makes the whole list real: 0.5, 1 becomes a 'd' array {0.5, 1}, while 0, 1, -3
        // becomes an 'l' array. AsReal converts the integers in the mixed case.
        array.code = allIntegers ? 'l' : 'd';
        for (const FbxProperty& p : e.properties) {
            if (allIntegers)
                array.integers.push_back(p.integer);
            else
                array.reals.push_back(p.AsReal());
        }
        e.properties = {array};
    }
    // Runs after the merge, so it sees arrays from either source. Version 6100 turns an 'i' array
    // {7} into the single value L 7 and drops an empty array altogether, while 7400 keeps both as
    // arrays, since the count there is part of the text.
    if (version < 7000 && e.properties.size() == 1 && (e.properties[0].code == 'l' || e.properties[0].code == 'd')) {
        // Has to be a copy: the lines below clear or replace e.properties, which would leave a
        // reference to its first entry dangling.
        const FbxProperty array = e.properties[0];
        size_t n = array.code == 'l' ? array.integers.size() : array.reals.size();
        if (n == 0) e.properties.clear();
        if (n == 1) e.properties = {array.code == 'l' ? Int('L', array.integers[0]) : Real('D', array.reals[0])};
    }
    // An empty array shows no kind of value: it reads as an integer one.
    for (FbxProperty& p : e.properties)
        if (p.code == 'd' && p.reals.empty()) p.code = 'l';
    // The version is passed down because the 6.x list rule applies at every depth of the tree.
    for (FbxElement& child : e.children) child = AsciiExpected(child, version);
    return e;
}

// Passes the length explicitly, so NUL bytes inside binary files reach the parser. The cast is
// needed because std::string holds char while ParseFbx takes unsigned char.
bool Parse(const std::string& bytes, FbxDocument* doc, std::string* error) {
    return ParseFbx(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), doc, error);
}

struct Encoding {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    uint32_t version;
    FbxWriteOptions options;
};

// Holds no state. It exists because TEST_P needs a fixture class that carries the parameter type.
class FbxRoundTrip : public testing::TestWithParam<Encoding> {};

TEST_P(FbxRoundTrip, ReadsBackWhatWasWritten) {
    const Encoding& enc = GetParam();
    // The same tree goes through every encoding. What differs is the expectation, which is worked
    // out from the written tree by BinaryExpected or AsciiExpected and not kept as a second
    // hand-written tree.
    FbxDocument written = SampleDocument(enc.version);
    std::string bytes = WriteFbx(written, enc.options);
    FbxDocument read;
    std::string error;
    ASSERT_TRUE(Parse(bytes, &read, &error)) << error;
    EXPECT_EQ(read.version, enc.version);
    EXPECT_EQ(read.binary, enc.options.binary);
    // Byte order means nothing in text, so an ASCII file must report false whatever the option
    // says.
    EXPECT_EQ(read.bigEndian, enc.options.binary && enc.options.bigEndian);
    FbxElement expected = enc.options.binary ? BinaryExpected(written.root) : AsciiExpected(written.root, enc.version);
    EXPECT_EQ(Difference(expected, read.root), "");
}

// Does not set o.binary and so depends on it being true by default. The footer also stays at its
// default, which the tests of the top-level list change for themselves.
FbxWriteOptions Binary(bool bigEndian, bool compress) {
    FbxWriteOptions o;
    o.bigEndian = bigEndian;
    o.compress = compress;
    return o;
}
FbxWriteOptions Ascii() {
    FbxWriteOptions o;
    o.binary = false;
    return o;
}

// The versions lie on both sides of two layout changes: 7500 widens the binary record fields to 64
// bits, and ASCII files before 7000 write arrays as plain lists. A new row needs a name of its
// own, as the generator at the end uses it unchanged as the test name.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FbxRoundTrip,
    testing::Values(Encoding{"binary6100", 6100, Binary(false, false)}, Encoding{"binary6100zlib", 6100, Binary(false, true)},
                    Encoding{"binary6100big", 6100, Binary(true, false)}, Encoding{"binary7400zlibbig", 7400, Binary(true, true)},
                    Encoding{"binary7400", 7400, Binary(false, false)}, Encoding{"binary7500", 7500, Binary(false, false)},
                    Encoding{"binary7500zlib", 7500, Binary(false, true)}, Encoding{"binary7500big", 7500, Binary(true, false)},
                    Encoding{"binary7500zlibbig", 7500, Binary(true, true)}, Encoding{"binary8000zlib", 8000, Binary(false, true)},
                    Encoding{"ascii6100", 6100, Ascii()}, Encoding{"ascii7400", 7400, Ascii()},
                    Encoding{"ascii7500", 7500, Ascii()}),
    [](const testing::TestParamInfo<Encoding>& param) { return std::string(param.param.name); });

// ---- damaged binary files

void SetU32(std::string& bytes, size_t at, uint32_t v) {
    // Writes the lowest byte first by shifting, so the result is little-endian on any host, as
    // SmallFile's bytes are. Nothing checks the range: the caller must make sure that at + 4 does
    // not pass the end.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    // The cast to unsigned char matters where char is signed: a byte 0xff would otherwise widen to
    // 0xffffffff and overwrite the bits of the higher bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
}

// A small 7.4 file: Outer { Inner: "hello", d[3] } and a compressed array.
// Offsets of its records are found by name.
struct SmallFile {
    std::string bytes;
    // Offsets into bytes as it stands after the splice. Damage cases add fixed field distances to
    // them: in a 7400 record the end offset is at +0, the property count at +4, the property list
    // length at +8, the name length byte at +12 and the name at +13.
    size_t outer, inner, zip;          // record starts
    // From the code byte of an array, the value count is at +1, the encoding at +5, the stored
    // byte length at +9 and the data at +13. A string has its length at +1 and its characters at
    // +5.
    size_t innerString, innerArray;    // property starts (the code byte)
    size_t zipArray;

    SmallFile() {
        FbxDocument doc;
        doc.version = 7400;
        std::vector<double> many(300);
        // Repeating values 0 to 6 compress well, and 300 of them need 2400 bytes once inflated.
        // The cases that change the count to 299 or 301 rely on that exact number.
        for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i % 7);
        doc.root.children = {
            El("Outer", {Int('I', 1)}, {El("Inner", {Text('S', "hello"), Reals('d', {1, 2, 3})})}),
        };
        // Written without compression, so that Inner's array has raw data the damage cases can
        // address. Compression is an option for a whole file, which is why the Zip record has to
        // come from a second one.
        bytes = WriteFbx(doc);
        FbxDocument zipped;
        zipped.version = 7400;
        zipped.root.children = {El("Zip", {Reals('d', many)})};
        FbxWriteOptions compress;
        compress.compress = true;
        std::string zipBytes = WriteFbx(zipped, compress);
        // Splice the compressed record in after Outer, moving its offsets.
        size_t zipStart = 27;
        // A record's first field is its absolute end offset in the file, not its length, so the
        // length is found by subtracting the start.
        size_t zipEnd = GetU32(zipBytes, zipStart);
        std::string zipRecord = zipBytes.substr(zipStart, zipEnd - zipStart);
        // The first record follows the 27-byte header: 22 bytes of magic, one byte for the byte
        // order and four for the version. Outer's end offset is then the place where the next
        // top-level record starts.
        outer = 27;
        zip = GetU32(bytes, outer);
        // The end offset was right for a record starting at 27 and must now count from its new
        // start. It is the one offset to correct, because Zip has no child records and Outer lies
        // wholly before the insertion point.
        SetU32(zipRecord, 0, static_cast<uint32_t>(zip + zipRecord.size()));
        bytes.insert(zip, zipRecord);
        // The name starts 13 bytes into its record: three 4-byte fields and the length byte. With
        // Outer at 27, its 5-letter name and its 5-byte 'I' property, Inner starts at 27 + 13 + 5
        // + 5 = 50.
        inner = bytes.find("Inner") - 13;
        // Skips the 13 bytes and the name "Inner", giving 50 + 18 = 68. The string takes a code
        // byte, a 4-byte length and the 5 letters of "hello", which puts the array at 78. Changing
        // a name or the text in the tree above means changing these sums.
        innerString = inner + 13 + 5;
        innerArray = innerString + 1 + 4 + 5;
        // 13 bytes of record header and the 3 letters of "Zip" come before its single property.
        zipArray = zip + 13 + 3;
    }
};

struct Damage {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // offsets through f and change bytes, a copy of f.bytes.
    void (*apply)(const SmallFile& f, std::string& bytes);
    const char* reason; // the whole reason, with "@" for the byte offset
    // Called with the undamaged file and only when the reason holds an "@". A reason without one
    // still fills the field, but its value is not used.
    size_t (*offset)(const SmallFile& f);
};

class FbxDamagedBinary : public testing::TestWithParam<Damage> {};

TEST_P(FbxDamagedBinary, IsRefusedWithItsReason) {
    SmallFile file;
    FbxDocument doc;
    std::string error;
    // The undamaged file must read first. Otherwise a mistake in the splice could be taken for the
    // refusal a case is looking for.
    ASSERT_TRUE(Parse(file.bytes, &doc, &error)) << error;
    ASSERT_EQ(doc.root.children.size(), 2u);

    const Damage& damage = GetParam();
    std::string bytes = file.bytes;
    damage.apply(file, bytes);
    // Uses the doc that already holds the two records read above, so the last check shows that a
    // refusal clears an earlier result and does not merely leave a fresh document untouched.
    EXPECT_FALSE(Parse(bytes, &doc, &error));
    std::string reason = damage.reason;
    size_t at = reason.find('@');
    // Offsets are worked out at run time, so the table does not have to be edited when SmallFile's
    // layout changes.
    if (at != std::string::npos) reason.replace(at, 1, std::to_string(damage.offset(file)));
    EXPECT_EQ(error, reason);
    EXPECT_TRUE(doc.root.children.empty()) << "a refused file leaves an empty tree";
}

size_t Outer(const SmallFile& f) { return f.outer; }
size_t Inner(const SmallFile& f) { return f.inner; }
size_t InnerString(const SmallFile& f) { return f.innerString; }
size_t InnerArray(const SmallFile& f) { return f.innerArray; }
size_t ZipArray(const SmallFile& f) { return f.zipArray; }

// Several values are off by exactly one. Inner's string has 5 letters and a 37-byte array (13 +
// 24) after its length, so 5 + 37 + 1 is the first length that leaves the list. The count
// 0x20000003 times 8 bytes is 0x100000018, which cut to 32 bits is 24, the true byte length: the
// size check has to be done in wider arithmetic. 299 and 301 values need 2392 and 2408 bytes where
// the stream gives 2400.
INSTANTIATE_TEST_SUITE_P(
    Cases, FbxDamagedBinary,
    testing::Values(
        Damage{"EndPastParent", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner, GetU32(b, f.outer) + 1); },
               "damaged FBX file: record at byte @ ends past its parent", Inner},
        Damage{"EndPastFile", [](const SmallFile& f, std::string& b) { SetU32(b, f.zip, static_cast<uint32_t>(b.size() + 1)); },
               "damaged FBX file: record at byte @ ends past the end of the file", [](const SmallFile& f) { return f.zip; }},
        Damage{"EndBeforeContents", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner, static_cast<uint32_t>(f.inner + 5)); },
               "damaged FBX file: record at byte @ ends before its own contents", Inner},
        Damage{"EndInsideProperties", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner, static_cast<uint32_t>(f.innerArray)); },
               "damaged FBX file: record at byte @ has a property list longer than the record", Inner},
        Damage{"ListPastRecord", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner + 8, 0xfffffff0u); },
               "damaged FBX file: record at byte @ has a property list longer than the record", Inner},
        Damage{"NamePastRecord", [](const SmallFile& f, std::string& b) { b[f.inner + 12] = '\xff'; },
               "damaged FBX file: record at byte @ has a name running past its end", Inner},
        Damage{"MorePropertiesThanBytes", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner + 4, 1000); },
               "damaged FBX file: record at byte @ declares more properties than its list holds", Inner},
        Damage{"OneMoreProperty", [](const SmallFile& f, std::string& b) { SetU32(b, f.inner + 4, 3); },
               "damaged FBX file: record at byte @ declares more properties than its list holds", Inner},
        Damage{"UnknownCode", [](const SmallFile& f, std::string& b) { b[f.innerArray] = 'x'; },
               "damaged FBX file: property at byte @ has an unknown type code 0x78", InnerArray},
        Damage{"StringPastList", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerString + 1, 5 + 37 + 1); },
               "damaged FBX file: string at byte @ runs past its record's property list", InnerString},
        Damage{"StringLengthHuge", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerString + 1, 0xffffffffu); },
               "damaged FBX file: string at byte @ runs past its record's property list", InnerString},
        Damage{"RawArrayShort", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerArray + 9, 23); },
               "damaged FBX file: array at byte @ holds 23 bytes for 3 values", InnerArray},
        Damage{"RawArrayLong", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerArray + 1, 2); },
               "damaged FBX file: array at byte @ holds 24 bytes for 2 values", InnerArray},
        Damage{"RawArrayCountTooBig", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerArray + 1, 0x20000003u); },
               "damaged FBX file: array at byte @ holds 24 bytes for 536870915 values", InnerArray},
        Damage{"ArrayDataPastList", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerArray + 9, 25); },
               "damaged FBX file: array at byte @ runs past its record's property list", InnerArray},
        Damage{"UnknownEncoding", [](const SmallFile& f, std::string& b) { SetU32(b, f.innerArray + 5, 2); },
               "damaged FBX file: array at byte @ has an unknown encoding 2", InnerArray},
        Damage{"InflatedSizeImpossible", [](const SmallFile& f, std::string& b) { SetU32(b, f.zipArray + 1, 0xffffffffu); },
               "damaged FBX file: array at byte @ declares more values than its compressed data can hold", ZipArray},
        Damage{"InflatesShort", [](const SmallFile& f, std::string& b) { SetU32(b, f.zipArray + 1, 301); },
               "damaged FBX file: array at byte @ inflates to fewer bytes than its values need", ZipArray},
        Damage{"InflatesLong", [](const SmallFile& f, std::string& b) { SetU32(b, f.zipArray + 1, 299); },
               "damaged FBX file: array at byte @ inflates to more bytes than its values need", ZipArray},
        Damage{"ZlibHeader", [](const SmallFile& f, std::string& b) { b[f.zipArray + 13] = 0; },
               "damaged FBX file: array at byte @ has damaged compressed data", ZipArray},
        Damage{"ZlibChecksum", [](const SmallFile& f, std::string& b) { b[f.zipArray + 13 + GetU32(b, f.zipArray + 9) - 1] ^= 1; },
               "damaged FBX file: array at byte @ has damaged compressed data", ZipArray},
        Damage{"ZlibCutShort", [](const SmallFile& f, std::string& b) {
                   // The stream's last bytes become a record of the list: the
                   // array's data ends early and inflating it runs dry.
                   SetU32(b, f.zipArray + 9, GetU32(b, f.zipArray + 9) - 6); },
               "damaged FBX file: array at byte @ has compressed data cut short", ZipArray},
        Damage{"HeaderByteOrder", [](const SmallFile&, std::string& b) { b[22] = 2; },
               "damaged FBX file: the binary header is not an FBX header", Outer},
        Damage{"HeaderCut", [](const SmallFile&, std::string& b) { b.resize(25); },
               "damaged FBX file: the binary header is cut short", Outer},
        Damage{"OldVersion", [](const SmallFile&, std::string& b) { SetU32(b, 23, 5800); },
               "FBX version 5800 is not supported (6000 and later are read)", Outer}),
    [](const testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// ---- ASCII as tools write it

bool ParseText(const std::string& text, FbxDocument* doc, std::string* error) { return Parse(text, doc, error); }

// The text gathers habits of ASCII files: comments after values, &quot; inside strings, a block
// opening on the next line, a leading comma before a value, and lists that go on after a trailing
// comma, past comments and blank lines. The file is 7.4, yet its Version5 part has plain lists
// without "*n", which must become arrays too.
TEST(FbxAscii, ReadsWhatToolsWrite) {
    const std::string text =
        "; FBX 7.4.0 project file\n"
        "; Created by a modelling tool\n"
        "\n"
        "FBXHeaderExtension:  {\n"
        "\tFBXVersion: 7400 ; the version\n"
        "}\n"
        "Objects:  {\n"
        "\tModel: -42, \"Model::say &quot;hi&quot;\", \"Mesh\" {\n"
        "\t\tShading: Y\n"
        "\t\tCulling: \"CullingOff\"\n"
        "\t\tLoose: *\n"
        "\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",1.5,-2,3e2\n"
        "\t\tEmpty:  {\n"
        "\t\t}\n"
        "\t}\n"
        "\tGeometry: 7, \"Geometry::\", \"Mesh\"\n"
        "\t{\n" // a block opening on the next line
        "\t\tVertices: *6 {\n"
        "\t\t\ta: 0,1.5,-2,\n"
        "\t\t\t3, 4 ,5\n"
        "\t\t} \n"
        "\t\tPolygonVertexIndex: *3 {a: 0,1,-3}\n"
        "\t\tNone: *0 {\n"
        "\t\t}\n"
        "\t}\n"
        "\tVideo: 9, \"Video::\", \"Clip\" {\n"
        "\t\tContent: , \"aGVsbG8=\"\n"
        "\t}\n"
        "}\n"
        "Version5:  {\n"
        "\tVertices: 1.0,2.0,3.0,\n"
        "\t\t4.0,5.0, ; a comment between the lines\n"
        "\n"
        "\t\t6\n"
        "\tPolygonVertexIndex: 0,1,\n"
        "\t\t-3\n"
        "\tColor: 0.5, 1\n"
        "\tLone: 5\n"
        "}\n";
    FbxDocument doc;
    std::string error;
    ASSERT_TRUE(ParseText(text, &doc, &error)) << error;
    EXPECT_EQ(doc.version, 7400u);
    EXPECT_FALSE(doc.binary);

    FbxElement expected;
    // P keeps seven separate values because it holds strings, so -2 stays an integer and 3e2
    // becomes the real 300. Vertices mixes 0 with 1.5 and is real throughout, while
    // PolygonVertexIndex has integers alone and is an 'l' array. A "*" without a count is a bare
    // word.
    expected.children = {
        El("FBXHeaderExtension", {}, {El("FBXVersion", {Int('L', 7400)})}),
        El("Objects", {},
           {
               El("Model", {Int('L', -42), Text('S', "Model::say \"hi\""), Text('S', "Mesh")},
                  {El("Shading", {Text('W', "Y")}), El("Culling", {Text('S', "CullingOff")}), El("Loose", {Text('W', "*")}),
                   El("P", {Text('S', "Lcl Translation"), Text('S', "Lcl Translation"), Text('S', ""), Text('S', "A"),
                            Real('D', 1.5), Int('L', -2), Real('D', 300)}),
                   El("Empty", {})}),
               El("Geometry", {Int('L', 7), Text('S', "Geometry::"), Text('S', "Mesh")},
                  {El("Vertices", {Reals('d', {0, 1.5, -2, 3, 4, 5})}), El("PolygonVertexIndex", {Integers('l', {0, 1, -3})}),
                   El("None", {Integers('l', {})})}),
               El("Video", {Int('L', 9), Text('S', "Video::"), Text('S', "Clip")}, {El("Content", {Text('S', "aGVsbG8=")})}),
           }),
        El("Version5", {},
           {El("Vertices", {Reals('d', {1, 2, 3, 4, 5, 6})}), El("PolygonVertexIndex", {Integers('l', {0, 1, -3})}),
            El("Color", {Reals('d', {0.5, 1})}), El("Lone", {Int('L', 5)})}),
    };
    EXPECT_EQ(Difference(expected, doc.root), "");
}

// One value in every spelling of numbers, infinities and NaNs.
struct NumberCase {
    const char* text;
    // Either 'L' or 'D', and it decides which of the two values below is compared. The unused one
    // is written as 0 in the table.
    char code;
    double value; // for 'D'; 'L' takes integer
    int64_t integer;
};

class FbxAsciiNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(FbxAsciiNumber, ReadsAsItsValue) {
    const NumberCase& c = GetParam();
    FbxDocument doc;
    std::string error;
    // Alone, in a mixed list and in an array: all three readings agree.
    std::string text = std::string("; FBX 7.4.0 project file\nV: ") + c.text + "\nM: \"x\"," + c.text +
                       "\nA: *2 {\n a: " + c.text + ",1.5\n}\n";
    ASSERT_TRUE(ParseText(text, &doc, &error)) << error;
    ASSERT_EQ(doc.root.children.size(), 3u);
    // Uses at(), so a property that is missing throws and fails the test, where [] would read
    // outside the vector.
    const FbxProperty& alone = doc.root.children[0].properties.at(0);
    const FbxProperty& mixed = doc.root.children[1].properties.at(1);
    const FbxProperty& array = doc.root.children[2].properties.at(0);
    for (const FbxProperty* p : {&alone, &mixed}) {
        EXPECT_EQ(p->code, c.code) << c.text;
        if (c.code == 'L')
            EXPECT_EQ(p->integer, c.integer) << c.text;
        else
            EXPECT_TRUE(SameReal(p->real, c.value)) << c.text << " read as " << p->real;
    }
    ASSERT_EQ(array.code, 'd');
    // An integer spelling must equal its int64_t value converted to double. "-0" therefore gives
    // +0.0 here, while "-0.0" keeps its sign, and 9007199254740993 rounds to 9007199254740992
    // although it stays exact when it stands alone.
    EXPECT_TRUE(SameReal(array.reals.at(0), c.code == 'L' ? static_cast<double>(c.integer) : c.value)) << c.text;
}

// The integers stop at the int64_t limits, and one past the maximum, 9223372036854775808, has to
// turn into a real. The reals include halfway cases that must round to even, such as
// 9007199254740993.0 (2^53 + 1), products of digits and powers of ten that are not exact, such as
// 1e23, subnormals, and overflow to infinity or underflow to zero. The "1.#" forms are how older
// Microsoft C runtimes print infinities and NaNs.
INSTANTIATE_TEST_SUITE_P(
    Spellings, FbxAsciiNumber,
    testing::Values(NumberCase{"0", 'L', 0, 0}, NumberCase{"-0", 'L', 0, 0}, NumberCase{"+17", 'L', 0, 17},
                    NumberCase{"9007199254740993", 'L', 0, 9007199254740993LL},
                    NumberCase{"999999999999999999", 'L', 0, 999999999999999999LL},
                    NumberCase{"9223372036854775807", 'L', 0, std::numeric_limits<int64_t>::max()},
                    NumberCase{"-9223372036854775808", 'L', 0, std::numeric_limits<int64_t>::min()},
                    NumberCase{"9223372036854775808", 'D', 9223372036854775808.0, 0},
                    NumberCase{"-0.0", 'D', -0.0, 0}, NumberCase{"0.1", 'D', 0.1, 0}, NumberCase{".5", 'D', 0.5, 0},
                    NumberCase{"2.", 'D', 2.0, 0}, NumberCase{"1e3", 'D', 1000.0, 0}, NumberCase{"-2.5E-3", 'D', -0.0025, 0},
                    NumberCase{"0.30000000000000004", 'D', 0.30000000000000004, 0},
                    NumberCase{"0.0012345", 'D', 0.0012345, 0}, NumberCase{"123.456e-2", 'D', 1.23456, 0},
                    NumberCase{"1e22", 'D', 1e22, 0}, NumberCase{"1e23", 'D', 1e23, 0}, NumberCase{"1e-23", 'D', 1e-23, 0},
                    NumberCase{"9007199254740993.0", 'D', 9007199254740992.0, 0},
                    NumberCase{"1234567890123456789e-10", 'D', 123456789.0123456789, 0},
                    NumberCase{"0.00000000000000000001e20", 'D', 1.0, 0},
                    NumberCase{"2.2250738585072011e-308", 'D', 2.2250738585072011e-308, 0},
                    NumberCase{"4.9406564584124654e-324", 'D', 4.9406564584124654e-324, 0},
                    NumberCase{"1e400", 'D', kInf, 0}, NumberCase{"-1e400", 'D', -kInf, 0}, NumberCase{"1e-400", 'D', 0.0, 0},
                    NumberCase{"inf", 'D', kInf, 0}, NumberCase{"-inf", 'D', -kInf, 0}, NumberCase{"INF", 'D', kInf, 0},
                    NumberCase{"nan", 'D', kNaN, 0}, NumberCase{"-nan", 'D', kNaN, 0}, NumberCase{"NaN", 'D', kNaN, 0},
                    NumberCase{"1.#INF", 'D', kInf, 0}, NumberCase{"-1.#INF", 'D', -kInf, 0},
                    NumberCase{"1.#INF00", 'D', kInf, 0}, NumberCase{"1.#inf", 'D', kInf, 0},
                    NumberCase{"1.#IND", 'D', kNaN, 0}, NumberCase{"-1.#IND00", 'D', kNaN, 0},
                    NumberCase{"1.#QNAN", 'D', kNaN, 0}, NumberCase{"-1.#QNAN0", 'D', kNaN, 0},
                    NumberCase{"1.#SNAN", 'D', kNaN, 0}, NumberCase{"1.#snan", 'D', kNaN, 0}));

// Where the version comes from, and the versions refused.
TEST(FbxAscii, TakesItsVersionFromTheHeaderElementThenTheComment) {
    struct Case {
        const char* text;
        uint32_t version; // 0: refused
        const char* reason;
    };
    // 6.1.0 in the comment means 6100, and a header element saying 7300 overrides it. The comment
    // counts after a byte order mark or another comment but not after the first element. The 5.0.0
    // body would fail to parse as well, so the expected reason shows that the version is refused
    // before the body is. 4294967296 is 2^32 and would become 0 if it were cut to 32 bits.
    const Case cases[] = {
        {"; FBX 6.1.0 project file\nObjects:  {\n}\n", 6100, ""},
        {"\xef\xbb\xbf; FBX 7.5.0 project file\n", 7500, ""},
        {"; FBX 6.1.0 project file\nFBXHeaderExtension:  {\n FBXVersion: 7300\n}\n", 7300, ""},
        {"FBXHeaderExtension:  {\n FBXVersion: 8000\n}\n", 8000, ""},
        {"; created by hand\n; FBX 7.1.0 project file\nA: 1\n", 7100, ""},
        {"A: 1\n; FBX 7.1.0 project file\n", 0,
         "not an FBX file: it has no version (no FBXHeaderExtension FBXVersion and no \"; FBX x.y.z project file\" comment)"},
        {"", 0, "not an FBX file: it has no version (no FBXHeaderExtension FBXVersion and no \"; FBX x.y.z project file\" comment)"},
        {"; FBX 5.8.0 project file\nA: 1\n", 0, "FBX version 5800 is not supported (6000 and later are read)"},
        {"; FBX 5.0.0 project file\nA: what 5.x holds, refused as 5.x\n", 0,
         "FBX version 5000 is not supported (6000 and later are read)"},
        {"; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n FBXVersion: 5800\n}\n", 0,
         "FBX version 5800 is not supported (6000 and later are read)"},
        {"FBXHeaderExtension:  {\n FBXVersion: -1\n}\n", 0, "FBX version -1 is not supported (6000 and later are read)"},
        {"FBXHeaderExtension:  {\n FBXVersion: 4294967296\n}\n", 0, "damaged FBX file: version 4294967296 is out of range"},
    };
    for (const Case& c : cases) {
        FbxDocument doc;
        std::string error;
        bool ok = ParseText(c.text, &doc, &error);
        EXPECT_EQ(ok, c.version != 0) << c.text << ": " << error;
        // A refused file must leave the version at 0, which is why 0 can mark the refused cases in
        // the table.
        EXPECT_EQ(doc.version, c.version) << c.text;
        EXPECT_EQ(error, c.reason) << c.text;
    }
}

TEST(FbxAscii, RefusesDamagedFiles) {
    struct Case {
        const char* text; // after the version comment line
        const char* reason;
    };
    const Case cases[] = {
        {"A: \"open\n", "damaged FBX file: string at line 2 is not closed"},
        {"A:  {\n B: 1\n", "damaged FBX file: block at line 2 is not closed"},
        {"A: 1\n}\n", "damaged FBX file: '}' at line 3 closes no block"},
        {"A 1\n", "damaged FBX file: element \"A\" at line 2 has no ':'"},
        {"A: 1\n2,3\n", "damaged FBX file: element \"2\" at line 3 has no ':'"},
        {"A: 1.5x\n", "damaged FBX file: value \"1.5x\" at line 2 is not a number"},
        {"A: 0x10\n", "damaged FBX file: value \"0x10\" at line 2 is not a number"},
        {"A: -\n", "damaged FBX file: value \"-\" at line 2 is not a number"},
        {"A: 1 2\n", "damaged FBX file: value at line 2 does not follow a comma"},
        {"A: \"x\" \"y\"\n", "damaged FBX file: value at line 2 does not follow a comma"},
        {"A: 1, :\n", "damaged FBX file: ':' at line 2 stands where a value should"},
        {", A: 1\n", "damaged FBX file: ',' at line 2 stands where an element name should"},
        {"A: *3 {\n a: 1,2\n}\n", "damaged FBX file: array at line 2 declares 3 values and holds 2"},
        {"A: *1 {\n a: 1,2\n}\n", "damaged FBX file: array at line 2 declares 1 values and holds 2"},
        {"A: *1000000000000000000 {\n a: 1\n}\n", "damaged FBX file: array at line 2 declares 1000000000000000000 values and holds 1"},
        {"A: *99999999999999999999 {\n a: 1\n}\n", "damaged FBX file: array at line 2 has a count that is not a number"},
        {"A: *2 {\n a: 1,\"x\"\n}\n", "damaged FBX file: array value at line 3 is not a number"},
        {"A: *2 {\n a: 1 2\n}\n", "damaged FBX file: array value at line 3 does not follow a comma"},
        {"A: *2 {\n a: 1,2\n", "damaged FBX file: array at line 2 is not closed"},
        {"A: *2 \n", "damaged FBX file: array at line 2 has no '{'"},
        {"A: *2 { 1,2 }\n", "damaged FBX file: array at line 2 has no 'a:'"},
    };
    for (const Case& c : cases) {
        FbxDocument doc;
        std::string error;
        // The comment line supplies a valid version, so that the damage and not a missing version
        // is what gets reported.
        EXPECT_FALSE(ParseText(std::string("; FBX 7.4.0 project file\n") + c.text, &doc, &error)) << c.text;
        EXPECT_EQ(error, c.reason) << c.text;
        EXPECT_TRUE(doc.root.children.empty()) << c.text;
    }
}

// ---- both encodings

FbxDocument Nested(int depth, uint32_t version) {
    FbxDocument doc;
    doc.version = version;
    // Points at the element that gets the next child. Each children vector is filled once, so no
    // later push_back moves an element that e has already passed through, and the root itself does
    // not count towards the depth.
    FbxElement* e = &doc.root;
    for (int i = 0; i < depth; ++i) {
        e->children.push_back(El("N", {Int('I', i)}));
        e = &e->children.back();
    }
    return doc;
}

TEST(FbxNesting, ReadsTheDeepestAllowedAndRefusesDeeper) {
    for (const FbxWriteOptions& options : {Binary(false, false), Ascii()}) {
        FbxDocument doc;
        std::string error;
        // Tests both sides of the limit: kFbxMaxNesting levels must read and one more must not.
        // The two encodings name the place differently, by byte or by line, so only the shared
        // part of the message is looked for.
        EXPECT_TRUE(Parse(WriteFbx(Nested(kFbxMaxNesting, 7400), options), &doc, &error)) << error;
        EXPECT_FALSE(Parse(WriteFbx(Nested(kFbxMaxNesting + 1, 7400), options), &doc, &error));
        EXPECT_NE(error.find("is nested deeper than 64 levels"), std::string::npos) << error;
    }
    // Far deeper than that is refused as well, without running out of stack.
    std::string deep = "; FBX 7.4.0 project file\n";
    for (int i = 0; i < 100000; ++i) deep += "A: {\n";
    FbxDocument doc;
    std::string error;
    EXPECT_FALSE(ParseText(deep, &doc, &error));
    EXPECT_EQ(error, "damaged FBX file: element at line 66 is nested deeper than 64 levels");
}

// Every cut of a file either reads or is refused with a reason; reading never
// goes past the end (the sanitizer build checks: each cut is its own buffer).
TEST(FbxTruncation, EveryPrefixIsReadOrRefusedSafely) {
    FbxDocument sample = SampleDocument(7500);
    // Between them the three options cut through compressed arrays, raw big-endian ones and text.
    for (const FbxWriteOptions& options : {Binary(false, true), Binary(true, false), Ascii()}) {
        std::string bytes = WriteFbx(sample, options);
        size_t refused = 0;
        // Starts at 0, where the vector is empty and data() may be null, so ParseFbx must cope
        // with a null pointer of size 0. The whole file is left out, as the round trip tests read
        // it.
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            FbxDocument doc;
            std::string error;
            if (!ParseFbx(cut.data(), cut.size(), &doc, &error)) {
                ++refused;
                EXPECT_FALSE(error.empty());
                // Keeps a reason to a single line, even when the cut falls inside text that the
                // message might quote.
                EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            }
        }
        // Not every cut can be refused: an ASCII file cut between two top-level elements is still
        // complete, and so is a binary one without its closing null record. Asking for more than
        // half keeps a reader that accepts everything from passing.
        EXPECT_GT(refused, bytes.size() / 2);
    }
}

// A binary file whose top-level list has no closing null record ends with
// the file; what follows a null record (the footer) is not read.
TEST(FbxBinary, TopLevelListEndsAtNullRecordOrFileEnd) {
    FbxDocument written = SampleDocument(7400);
    FbxWriteOptions noFooter;
    noFooter.footer = false;
    std::string bare = WriteFbx(written, noFooter);
    // The junk follows the normal end of the file, so reading it as records would fail.
    std::string withJunk = WriteFbx(written) + std::string(40, '\x7f');
    // Five stray bytes are fewer than the 13 a 7400 record header needs, so they count as the end
    // of the list and not as a record cut short.
    std::string fewBytes = bare + std::string(5, '\x7f');
    for (const std::string* bytes : {&bare, &withJunk, &fewBytes}) {
        FbxDocument doc;
        std::string error;
        ASSERT_TRUE(Parse(*bytes, &doc, &error)) << error;
        EXPECT_EQ(Difference(BinaryExpected(written.root), doc.root), "");
    }
}

// Stored values of 4 bytes ('f', 'i') or 1 byte ('b') become 8-byte ones in the tree. The 20000
// floats grow from 80000 to 160000 bytes, so a widening step that overwrote values it had yet to
// read would show up as a difference.
TEST(FbxBinary, LargeCompressedArraysWidenInPlace) {
    FbxDocument doc;
    doc.version = 7500;
    std::vector<double> floats, doubles;
    std::vector<int64_t> ints, longs, bools;
    for (int i = 0; i < 20000; ++i) {
        // Computed in float, so the stored 4-byte value is the same number and the comparison can
        // be exact.
        floats.push_back(static_cast<double>(static_cast<float>(i) * 0.25f - 7.0f));
        doubles.push_back(i * 1e-3 - 3.3);
        // The product is an int, which limits the loop: 19999 * 104729 is 2094475271, just below
        // 2147483647, and i = 20506 would overflow.
        ints.push_back(i * 104729 - 1000000000);
        // The factor is 2^40 + 1, so both halves of the 64-bit value change with i, and a mistake
        // in joining the halves or in their order cannot cancel out.
        longs.push_back(int64_t{i} * 0x10000000001LL - 5);
        bools.push_back((i * 7) % 3 == 0);
    }
    doc.root.children = {El("G", {}, {El("f", {Reals('f', floats)}), El("d", {Reals('d', doubles)}), El("i", {Integers('i', ints)}),
                                      El("l", {Integers('l', longs)}), El("b", {Integers('b', bools)})})};
    for (bool bigEndian : {false, true}) {
        FbxDocument read;
        std::string error;
        ASSERT_TRUE(Parse(WriteFbx(doc, Binary(bigEndian, true)), &read, &error)) << error;
        // Compared with the tree as written, without BinaryExpected, since it holds no bare words.
        EXPECT_EQ(Difference(doc.root, read.root), "") << (bigEndian ? "big-endian" : "little-endian");
    }
}

// Files laid out byte by byte, apart from the writer: 64-bit record fields
// from 7500, and every number big-endian when byte 22 is 1.
TEST(FbxBinary, ReadsRecordsLaidOutByHand) {
    // The length is given because the magic contains a NUL, at which a plain literal would end.
    const std::string magic("Kaydara FBX Binary  \0\x1a", 22);
    // 0x1d4c is 7500. The record starts at 27 and ends at 27 + 24 + 1 + 1 + 5 = 58, which is the
    // 0x3a in its first field. The name is a separate literal because "\x01A" would be read as the
    // single byte 0x1a. The 25 zero bytes are the null record: three 8-byte fields and a name
    // length.
    const std::string wide = magic + std::string("\0\x4c\x1d\0\0", 5) + // little-endian, 7500
                             std::string("\x3a\0\0\0\0\0\0\0" "\x01\0\0\0\0\0\0\0" "\x05\0\0\0\0\0\0\0", 24) +
                             "\x01" "A" + std::string("I\x01\0\0\0", 5) + std::string(25, '\0');
    // 0x1ce8 is 7400, and with 4-byte fields the record ends at 27 + 12 + 1 + 1 + 9 = 50, or 0x32.
    // The property is a 'D' with the bytes of 1.5, highest first, and the null record shrinks to
    // 13 bytes.
    const std::string big = magic + std::string("\x01\0\0\x1c\xe8", 5) + // big-endian, 7400
                            std::string("\0\0\0\x32" "\0\0\0\x01" "\0\0\0\x09", 12) + "\x01" "B" +
                            std::string("D\x3f\xf8\0\0\0\0\0\0", 9) + std::string(13, '\0');
    FbxDocument doc;
    std::string error;
    ASSERT_TRUE(Parse(wide, &doc, &error)) << error;
    EXPECT_EQ(doc.version, 7500u);
    EXPECT_EQ(Difference(El("", {}, {El("A", {Int('I', 1)})}), doc.root), "");
    // Reads into the doc that still holds the first file, so the comparison below also fails if
    // the old tree is kept or added to.
    ASSERT_TRUE(Parse(big, &doc, &error)) << error;
    EXPECT_EQ(doc.version, 7400u);
    EXPECT_TRUE(doc.bigEndian);
    EXPECT_EQ(Difference(El("", {}, {El("B", {Real('D', 1.5)})}), doc.root), "");
}

// Some writers store bytes as 'c' arrays, raw or compressed: read as 'b'.
TEST(FbxBinary, ByteArraysOfTypeCReadAsB) {
    FbxDocument doc;
    doc.version = 7400;
    doc.root.children = {El("Visibility", {Integers('c', {0, 1, 1, 0, 255})})};
    for (bool compress : {false, true}) {
        FbxDocument read;
        std::string error;
        ASSERT_TRUE(Parse(WriteFbx(doc, Binary(false, compress)), &read, &error)) << error;
        // 255 has to come back as 255: bytes are unsigned here, and widening them as signed ones
        // would give -1.
        EXPECT_EQ(Difference(El("", {}, {El("Visibility", {Integers('b', {0, 1, 1, 0, 255})})}), read.root), "");
    }
}

// ---- the tree's helpers

TEST(FbxTree, NumbersAsRealsAndIntegers) {
    FbxElement array = El("A", {Reals('d', {1.9, -1.9, kNaN, 1e300, -1e300})});
    // Reals are cut towards zero, so -1.9 gives -1. NaN becomes 0 and values out of range go to
    // the nearest int64_t limit, cases in which a plain C++ cast is undefined.
    EXPECT_EQ(ElementIntegers(array), (std::vector<int64_t>{1, -1, 0, std::numeric_limits<int64_t>::max(),
                                                            std::numeric_limits<int64_t>::min()}));
    FbxElement ints = El("B", {Integers('i', {3, -4})});
    EXPECT_EQ(ElementReals(ints), (std::vector<double>{3, -4}));
    FbxElement list = El("C", {Text('S', "x"), Int('I', 2), Real('F', 2.5), Text('W', "Y"), Int('C', 1)});
    // Strings and bare words are skipped and leave no gap, so positions in the result do not match
    // positions in the property list: five properties give three numbers.
    EXPECT_EQ(ElementReals(list), (std::vector<double>{2, 2.5, 1}));
    EXPECT_EQ(ElementIntegers(list), (std::vector<int64_t>{2, 2, 1}));
    EXPECT_TRUE(ElementReals(El("D", {})).empty());
    // AsReal gives 0.0 for text, so callers that must tell it from a real zero have to ask
    // IsNumber first. IsNumber is false for arrays as well, even when they hold numbers.
    EXPECT_EQ(list.properties[0].AsReal(), 0.0);
    EXPECT_FALSE(list.properties[0].IsNumber());
    EXPECT_FALSE(array.properties[0].IsNumber());
    // A name that no child has gives a null pointer, which callers must check before they use it.
    EXPECT_EQ(array.Child("x"), nullptr);
}

// ---- files

TEST(FbxReadFile, ReadsFilesAndSaysWhyOneCannotBeRead) {
    TempDir dir;
    FbxDocument written = SampleDocument(7500);
    WriteFile(dir / "scene.fbx", WriteFbx(written, Binary(false, true)));
    FbxDocument doc;
    std::string error;
    ASSERT_TRUE(ReadFbxFile(dir / "scene.fbx", &doc, &error)) << error;
    EXPECT_EQ(Difference(BinaryExpected(written.root), doc.root), "");

    EXPECT_FALSE(ReadFbxFile(dir / "missing.fbx", &doc, &error));
    EXPECT_EQ(error, "cannot open the file: No such file or directory");
    // Opening a directory for reading works on Linux and it is the read that fails, hence "cannot
    // read" here and "cannot open" above. The ends of both messages are the system's own error
    // texts.
    EXPECT_FALSE(ReadFbxFile(dir.path(), &doc, &error));
    EXPECT_EQ(error, "cannot read the file: Is a directory");
    // A file that is not a regular one (a pipe) is read as it comes, in pieces.
    std::string piped = WriteFbx(SampleDocument(7400), Ascii());
    size_t padding = 0;
    // Each line adds 1012 bytes as another top-level element. At 300000 bytes the text is well
    // above the 64 KiB a Linux pipe holds by default, so it cannot arrive in one read.
    for (; piped.size() < 300000; ++padding) piped += "Padding: \"" + std::string(1000, 'x') + "\"\n";
    ASSERT_EQ(mkfifo((dir / "pipe.fbx").c_str(), 0600), 0);
    // The writer needs its own thread: opening a FIFO at one end waits for the other, so writing
    // first in this thread would block for good. It uses dir and piped by reference, and both
    // outlive the join.
    std::thread writer([&] { WriteFile(dir / "pipe.fbx", piped); });
    bool readPipe = ReadFbxFile(dir / "pipe.fbx", &doc, &error);
    // Joins before the assertion, because a failing ASSERT_TRUE returns from the test, and
    // destroying a thread that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(readPipe) << error;
    EXPECT_EQ(doc.root.children.size(), SampleDocument(7400).root.children.size() + padding);
    // Looks at the last element, so a piece lost or repeated at the end is noticed as well as a
    // wrong count.
    EXPECT_EQ(doc.root.children.back().properties.at(0).text, std::string(1000, 'x'));

    WriteFile(dir / "empty.fbx", "");
    EXPECT_FALSE(ReadFbxFile(dir / "empty.fbx", &doc, &error));
    // rfind with position 0 can only match at the start, so this tests for a prefix. The rest of
    // the message, about the missing version, is checked in full by the version test.
    EXPECT_EQ(error.rfind("not an FBX file", 0), 0u) << error;
}

} // namespace
