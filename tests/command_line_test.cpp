// The command line and the run, through the built binary: the early endings,
// the texture-size rule, the import's failures and the exit statuses; and the
// guard that makes a crashing reader a failed import.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "converter.h"
#include "test_support.h"

namespace {

const char kHelp[] =
    "Vexaloom - converts 3D models into Nintendo DS display lists\n"
    "Format: Vexaloom.exe [filename] [arguments]\n"
    "Arguments:\n"
    "     -n : export with normals\n"
    "     -normalize : Scale down mesh to -7 to 7 space. (Good for if you want to avoid using scale matrices)\n"
    "     -t ?x? : Export with texture UVs. (ex. -t 128x128) Resolutions are rounded to the nearest power of 2.\n"
    "By default the file will be exported with only vertex coordinates and scale to its original size"
    "This tool supports .dxf, .dae, .3ds, .obj, and .fbx. I recommend using .fbx as it supports the most features."
    "Please report errors and feature requests on the project's issue tracker.";

const char kImportError[] = "Error Importing file\nUse -h for help";

struct SizeCase {
    const char* text;
    bool valid;
    int32_t widthCode;
    int32_t heightCode;
};

const SizeCase kSizeCases[] = {
    {"128x128", true, 4, 4},
    {"100x300", true, 4, 6},     // 128 and 512 texels
    {"5x1024", true, 0, 7},
    {"1024x5", true, 7, 0},
    {"8x8", true, 0, 0},
    {"010x8", true, 0, 0},       // octal 8
    {"0x40x0x40", true, 3, 3},   // hexadecimal 64 twice
    {"513x9", true, 7, 1},
    {"4x64", false, 0, 0},       // width rounds to 4
    {"64x4", false, 0, 0},
    {"64x1025", false, 0, 0},    // height rounds to 2048
    {"-64x64", false, 0, 0},     // a negative side rounds to 0
    {"64x-64", false, 0, 0},
    {"0x0", false, 0, 0},        // read as one hexadecimal 0, no height
    {"2147483647x64", false, 0, 0}, // rounds to 2^31
    {"64X64", false, 0, 0},      // the x is lower case only
    {"abc", false, 0, 0},
    {"64x", false, 0, 0},
    {"x64", false, 0, 0},
    {"64", false, 0, 0},
    {"", false, 0, 0},
    {"-n", false, 0, 0},
};

TEST(ParseTextureSize, GivesCodesForSidesFrom5To1024) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.text);
        int32_t width = -1;
        int32_t height = -1;
        bool valid = ParseTextureSize(c.text, &width, &height);
        EXPECT_EQ(valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(width, c.widthCode);
            EXPECT_EQ(height, c.heightCode);
        }
    }
}

TEST(ParseTextureSize, EverySideFromOneTo2048) {
    for (int side = 1; side <= 2048; ++side) {
        // The smallest code whose side is at least this one, for 5 to 1024.
        int32_t expected = -1;
        if (side >= 5 && side <= 1024) {
            expected = 0;
            while ((8 << expected) < side) ++expected;
        }
        std::string text = std::to_string(side) + "x8";
        int32_t width = -1;
        int32_t height = -1;
        bool valid = ParseTextureSize(text.c_str(), &width, &height);
        ASSERT_EQ(valid, expected >= 0) << text;
        if (valid) {
            ASSERT_EQ(width, expected) << text;
        }
    }
}

// Standard output on a pipe that nobody reads, as when the converter is piped
// into "grep -q" or "head" that have already quit: every write to it fails.
bool CloseTheConsole() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    return true;
}

// Files may grow to 64 bytes, with the signal that a longer write raises left
// at its default action, which ends the process.
bool LimitFilesTo64Bytes() {
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit{64, 64};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A COLLADA geometry of one triangle.
std::string DaeTriangle(const std::string& id, const std::string& points) {
    return "<geometry id=\"" + id + "\"><mesh>"
           "<source id=\"" + id + "-pos\"><float_array id=\"" + id + "-array\" count=\"9\">" + points +
           "</float_array><technique_common><accessor source=\"#" + id + "-array\" count=\"3\" stride=\"3\">"
           "<param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
           "</accessor></technique_common></source>"
           "<vertices id=\"" + id + "-vtx\"><input semantic=\"POSITION\" source=\"#" + id + "-pos\"/></vertices>"
           "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#" + id + "-vtx\" offset=\"0\"/>"
           "<p>0 1 2</p></triangles></mesh></geometry>\n";
}

std::string DaeScene(const std::string& nodes) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
           "<asset><up_axis>Y_UP</up_axis></asset>\n"
           "<library_geometries>\n" +
           DaeTriangle("small", "0 0 0 1 0 0 0 1 0") + DaeTriangle("big", "0 0 0 14 0 0 0 -3.5 7") +
           "</library_geometries>\n"
           "<library_visual_scenes><visual_scene id=\"World\" name=\"World\">\n" +
           nodes +
           "</visual_scene></library_visual_scenes>\n"
           "<scene><instance_visual_scene url=\"#World\"/></scene>\n"
           "</COLLADA>\n";
}

// Body (small) with Arm (plain) below it and Hand (big) below Arm; then Lamp
// (plain) and Plate (small) beside Body.
const char kNestedNodes[] =
    "<node id=\"Body\"><instance_geometry url=\"#small\"/>\n"
    "  <node id=\"Arm\"><node id=\"Hand\"><instance_geometry url=\"#big\"/></node></node>\n"
    "</node>\n"
    "<node id=\"Lamp\"/>\n"
    "<node id=\"Plate\"><instance_geometry url=\"#small\"/></node>\n";

// The list of (0,0,0) (1,0,0) (0,1,0): scale 1, no options.
const std::vector<uint32_t> kSmallWords = {
    16,
    0x00001B40, 0x00000000, 0x00001000, 0x00001000, 0x00001000,
    0x00002323, 0x00000000, 0x00000000, 0x00001000, 0x00000000,
    0x00411B23, 0x10000000, 0x00000000, 0x00001000, 0x00001000, 0x00001000,
};
// The list of (0,0,0) (14,0,0) (0,-3.5,7): fitting scale 2, no options.
const std::vector<uint32_t> kBigWords = {
    16,
    0x00001B40, 0x00000000, 0x00002000, 0x00002000, 0x00002000,
    0x00002323, 0x00000000, 0x00000000, 0x00007000, 0x00000000,
    0x00411B23, 0xE4000000, 0x00003800, 0x00000800, 0x00000800, 0x00000800,
};

const char kNestedReport[] =
    "scene.dae\n"
    "Body : Mesh Done.\n"
    "-Arm\n"
    "--Hand : Mesh Done.\n"
    "Lamp\n"
    "Plate : Mesh Done.\n";

// One triangle with texture coordinate (1, 0) and a normal at every corner.
const char kTriangleObj[] =
    "o Tri\n"
    "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
    "vt 1 0\n"
    "vn 0 0 1\n"
    "f 1/1/1 2/1/1 3/1/1\n";

// The stack limit the converter starts with.
bool StackLimit(rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    return setrlimit(RLIMIT_STACK, &limit) == 0;
}

class RunTest : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args) { return RunVexaloom(args, dir.path()); }

    TempDir dir;
};

TEST_F(RunTest, WithoutArgumentsAsksForTheFileName) {
    RunResult run = Run({});
    EXPECT_EQ(run.output, "File Name Required.\nUse -h for help.");
    EXPECT_EQ(run.status, 2);
}

TEST_F(RunTest, HelpOnlyAsTheExactFirstArgument) {
    RunResult help = Run({"-h"});
    EXPECT_EQ(help.output, kHelp);
    EXPECT_EQ(help.status, 0);
    // The help comes before the options are looked at.
    RunResult helpFirst = Run({"-h", "-t", "4x4"});
    EXPECT_EQ(helpFirst.output, kHelp);
    EXPECT_EQ(helpFirst.status, 0);

    // Anything else in the first place is the model file's name.
    for (const char* first : {"-H", "-help", "-h ", "h"}) {
        SCOPED_TRACE(first);
        RunResult run = Run({first});
        EXPECT_EQ(run.output, kImportError);
        EXPECT_EQ(run.status, 1);
    }
    // Options come before the import, and -h in a later place is no option.
    RunResult later = Run({"missing.obj", "-h", "-t", "4x4"});
    EXPECT_EQ(later.output, "Invalid Texture Size");
    EXPECT_EQ(later.status, 2);
}

TEST_F(RunTest, InvalidTextureSizeEndsTheRunBeforeTheImport) {
    // A file the reader would reject: the run must not get as far as reading it.
    WriteFile(dir / "model.obj", "not a model\n");
    for (const SizeCase& c : kSizeCases) {
        if (c.valid) continue;
        SCOPED_TRACE(c.text);
        RunResult run = Run({"model.obj", "-n", "-t", c.text, "-normalize"});
        EXPECT_EQ(run.output, "Invalid Texture Size");
        EXPECT_EQ(run.status, 2);
    }
    const std::vector<std::vector<std::string>> cases = {
        {"model.obj", "-t"},                            // no size text at all
        {"model.obj", "-t", "128x128", "-t", "4x4"},     // each -t is tested
        {"model.obj", "-t", "4x4", "-t", "128x128"},
        {"model.obj", "-t", "-t", "128x128"},            // "-t" is the first one's size text
        {"", "-t", "4x64"},
    };
    for (const auto& args : cases) {
        RunResult run = Run(args);
        EXPECT_EQ(run.output, "Invalid Texture Size") << ::testing::PrintToString(args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    }
}

TEST_F(RunTest, FileThatCannotBeImportedIsReportedAndFails) {
    WriteFile(dir / "unreadable.obj", "o Box\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ASSERT_EQ(chmod((dir / "unreadable.obj").c_str(), 0), 0);
    ASSERT_EQ(mkdir((dir / "folder.obj").c_str(), 0755), 0);
    WriteFile(dir / "garbage.fbx", "this is no FBX file\n");

    // Standard output and the status are the same for every failure; standard
    // error gets one line naming the file and why it cannot be read.
    const struct {
        const char* name;
        const char* reason; // found in the line after "Cannot import NAME: "
        std::function<bool()> prepare;
    } cases[] = {
        {"missing.obj", "No such file or directory", {}},
        {"missing", "No such file or directory", {}},
        {"folder.obj", "Is a directory", {}},
        {"unreadable.obj", "Permission denied", DropDacOverride},
        {"garbage.fbx", "FBX", {}},
        {"", "No file name given", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = RunVexaloom({c.name, "-n"}, dir.path(), c.prepare);
        EXPECT_EQ(run.output, kImportError);
        EXPECT_EQ(run.status, 1);
        const std::string head = std::string("Cannot import ") + c.name + ": ";
        EXPECT_EQ(run.errors.compare(0, head.size(), head), 0) << run.errors;
        EXPECT_NE(run.errors.find(c.reason, head.size()), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
    }
}

// A scene nested `depth` levels deep, one node in each level.
std::string DaeNested(int depth) {
    std::string nodes;
    nodes.reserve(size_t(depth) * 30);
    for (int i = 0; i < depth; ++i) nodes += "<node id=\"n" + std::to_string(i) + "\">";
    for (int i = 0; i < depth; ++i) nodes += "</node>";
    return DaeScene(nodes + "\n");
}

// Files that crash Assimp's COLLADA reader: the run ends as a failed import,
// on the main thread and on the thread that a fixed stack limit gives the job.
TEST_F(RunTest, ReaderThatCrashesEndsAsAFailedImport) {
    std::string noCount = DaeScene(kNestedNodes);
    const std::string count = " count=\"9\"";
    noCount.erase(noCount.find(count), count.size());
    WriteFile(dir / "no_count.dae", noCount);
    WriteFile(dir / "deep.dae", DaeNested(30000));
    // The same tree not as deep reads as a scene.
    WriteFile(dir / "shallow.dae", DaeNested(2000));
    RunResult shallow = Run({"shallow.dae"});
    ASSERT_EQ(shallow.status, 0) << shallow.errors;

    const struct {
        const char* what;
        std::function<bool()> prepare;
    } stacks[] = {
        {"main thread", {}},
        {"thread of its own", [] { return StackLimit(8 << 20, 8 << 20); }},
    };
    for (const auto& stack : stacks) {
        for (const char* name : {"no_count.dae", "deep.dae"}) {
            SCOPED_TRACE(std::string(name) + " on the " + stack.what);
            RunResult run = RunVexaloom({name, "-n"}, dir.path(), stack.prepare);
            EXPECT_EQ(run.output, kImportError);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.signal, 0);
            EXPECT_NE(run.errors.find(std::string("Cannot import ") + name + ": the reader crashed (SIGSEGV"),
                      std::string::npos)
                << run.errors;
            std::set<std::string> entries;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                entries.insert(entry.path().filename().string());
            }
            EXPECT_EQ(entries, (std::set<std::string>{"deep.dae", "no_count.dae", "shallow.dae"}));
        }
    }
}

// The guard in this process: while it is armed, every fatal signal ends the
// process as a failed import; disarmed, it leaves everything as it found it.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The handler's console message would land in the test's own output.
void QuietStandardOutput() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
}

TEST(ImportGuardDeathTest, EveryFatalSignalEndsTheProcessAsAFailedImport) {
    for (int signal : kFatalSignals) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EXIT(
            {
                QuietStandardOutput();
                ArmImportGuard("model.dae");
                raise(signal);
            },
            ::testing::ExitedWithCode(1), "Cannot import model.dae: the reader (crashed|aborted)");
    }
}

// A recursion that cannot be optimised away.
int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    return depth > 0 ? Recurse(depth + 1) + frame[0] : 0;
}

TEST(ImportGuardDeathTest, CatchesAStackOverflow) {
    EXPECT_EXIT(
        {
            QuietStandardOutput();
            ArmImportGuard("deep.fbx");
            Recurse(1);
        },
        ::testing::ExitedWithCode(1), "Cannot import deep.fbx: the reader crashed \\(SIGSEGV");
}

TEST(ImportGuard, DisarmingRestoresTheDispositionsAndTheAlternateStack) {
    struct sigaction before[5];
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sigaction(kFatalSignals[i], nullptr, &before[i]), 0);
    stack_t stackBefore;
    ASSERT_EQ(sigaltstack(nullptr, &stackBefore), 0);

    ArmImportGuard("model.dae");
    stack_t armedStack;
    ASSERT_EQ(sigaltstack(nullptr, &armedStack), 0);
    EXPECT_FALSE(armedStack.ss_flags & SS_DISABLE);
    DisarmImportGuard();

    for (int i = 0; i < 5; ++i) {
        struct sigaction after;
        ASSERT_EQ(sigaction(kFatalSignals[i], nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before[i].sa_handler) << strsignal(kFatalSignals[i]);
        // (The C library adds a flag of its own to any disposition installed.)
        const int flags = SA_ONSTACK | SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_RESTART;
        EXPECT_EQ(after.sa_flags & flags, before[i].sa_flags & flags) << strsignal(kFatalSignals[i]);
    }
    stack_t stackAfter;
    ASSERT_EQ(sigaltstack(nullptr, &stackAfter), 0);
    EXPECT_EQ(stackAfter.ss_flags, stackBefore.ss_flags);
    EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
    EXPECT_EQ(stackAfter.ss_size, stackBefore.ss_size);
}

TEST_F(RunTest, ConvertsEveryMeshOfANestedScene) {
    WriteFile(dir / "scene.dae", DaeScene(kNestedNodes));

    RunResult run = Run({"scene.dae"});
    EXPECT_EQ(run.output, kNestedReport);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadWords(dir / "Body"), kSmallWords);
    EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);
    EXPECT_EQ(ReadWords(dir / "Plate"), kSmallWords);
    EXPECT_FALSE(FileExists(dir / "Arm"));
    EXPECT_FALSE(FileExists(dir / "Lamp"));

    // Words that are no option, in any place after the file, change nothing;
    // neither does "-h" there.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"scene.dae", "-h"}, {"scene.dae", "-N", "-norm", "-T", "128x128", "-normalise", "x", ""}}) {
        std::remove((dir / "Hand").c_str());
        RunResult again = Run(args);
        EXPECT_EQ(again.output, kNestedReport) << ::testing::PrintToString(args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);
    }

    // The file name line is the argument as given.
    RunResult dotted = Run({"./scene.dae"});
    EXPECT_EQ(dotted.output.substr(0, 12), "./scene.dae\n");
}

TEST_F(RunTest, FailedExportsGiveStatusOneAndKeepEarlierFiles) {
    WriteFile(dir / "scene.dae", DaeScene(kNestedNodes));
    ASSERT_EQ(Run({"scene.dae"}).status, 0);

    // The scene has neither normals nor texture coordinates.
    RunResult normals = Run({"scene.dae", "-n"});
    EXPECT_EQ(normals.output,
              "scene.dae\n"
              "Body : Mesh Unable to extract Normals.\nFailed\n"
              "-Arm\n"
              "--Hand : Mesh Unable to extract Normals.\nFailed\n"
              "Lamp\n"
              "Plate : Mesh Unable to extract Normals.\nFailed\n");
    EXPECT_EQ(normals.status, 1);
    EXPECT_EQ(ReadWords(dir / "Body"), kSmallWords);
    EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);

    // One failure among successes is enough.
    ASSERT_EQ(mkdir((dir / "Plate.d").c_str(), 0755), 0);
    WriteFile(dir / "mixed.dae",
              DaeScene("<node id=\"Ok\"><instance_geometry url=\"#small\"/></node>\n"
                       "<node id=\"Plate.d\"><instance_geometry url=\"#small\"/></node>\n"));
    RunResult mixed = Run({"mixed.dae"});
    EXPECT_EQ(mixed.output, "mixed.dae\nOk : Mesh Done.\nPlate.d : Mesh Count not open output file.\nFailed\n");
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(ReadWords(dir / "Ok"), kSmallWords);
}

TEST_F(RunTest, NeitherAClosedConsoleNorAFileSizeLimitEndsTheRun) {
    WriteFile(dir / "scene.dae", DaeScene(kNestedNodes));

    RunResult closed = RunVexaloom({"scene.dae"}, dir.path(), CloseTheConsole);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(ReadWords(dir / "Body"), kSmallWords);
    EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);
    EXPECT_EQ(ReadWords(dir / "Plate"), kSmallWords);

    // Every list is 68 bytes: each write fails, is reported, and leaves
    // neither a temporary file nor a change to the existing files behind.
    RunResult limited = RunVexaloom({"scene.dae"}, dir.path(), LimitFilesTo64Bytes);
    EXPECT_EQ(limited.output,
              "scene.dae\n"
              "Body : Mesh Unable to write output file.\nFailed\n"
              "-Arm\n"
              "--Hand : Mesh Unable to write output file.\nFailed\n"
              "Lamp\n"
              "Plate : Mesh Unable to write output file.\nFailed\n");
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4); // scene.dae, Body, Hand and Plate
}


// Every export needs a stack of more than 16 MiB, which the run gets whatever
// the stack limit it starts with: raised (and the program started afresh),
// already large enough, or fixed too low (a thread of its own).
TEST_F(RunTest, EveryStackLimitGetsTheJobItsStack) {
    WriteFile(dir / "scene.dae", DaeScene(kNestedNodes));
    const struct {
        const char* what;
        std::function<bool()> prepare;
    } cases[] = {
        {"8 MiB, may be raised", [] { return StackLimit(8 << 20, RLIM_INFINITY); }},
        {"64 MiB", [] { return StackLimit(64 << 20, 64 << 20); }},
        {"8 MiB, fixed", [] { return StackLimit(8 << 20, 8 << 20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"Body", "Hand", "Plate"}) std::remove((dir / name).c_str());
        RunResult run = RunVexaloom({"scene.dae"}, dir.path(), c.prepare);
        EXPECT_EQ(run.output, kNestedReport);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(ReadWords(dir / "Body"), kSmallWords);
        EXPECT_EQ(ReadWords(dir / "Hand"), kBigWords);
    }
}

TEST_F(RunTest, SceneWithoutChildrenPrintsOnlyTheFileName) {
    WriteFile(dir / "empty.dae", DaeScene(""));
    RunResult run = Run({"empty.dae", "-n", "-t", "8x8"});
    EXPECT_EQ(run.output, "empty.dae\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(RunTest, OptionsReachTheExport) {
    WriteFile(dir / "tri.obj", kTriangleObj);
    // With "-t" alone, word 7 is the first texture coordinate: s = 16 + 16 W,
    // t = 16 H for (1, 0).
    const struct {
        std::vector<std::string> options;
        uint32_t texCoord;
    } sizeCases[] = {
        {{"-t", "128x128"}, 0x08000810},
        {{"-t", "100x300"}, 0x20000810},   // 128 by 512
        {{"-t", "5x1024"}, 0x40000090},    // 8 by 1024
        {{"-t", "010x8"}, 0x00800090},     // 8 by 8
        {{"-t", "0x40x0x40"}, 0x04000410}, // 64 by 64
        {{"-t", "1024x8", "-t", "100x300"}, 0x20000810}, // the last -t counts
    };
    for (const auto& c : sizeCases) {
        std::vector<std::string> args = {"tri.obj"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult run = Run(args);
        EXPECT_EQ(run.output, "tri.obj\nTri : Mesh Done.\n");
        EXPECT_EQ(run.status, 0);
        std::vector<uint32_t> words = ReadWords(dir / "Tri");
        ASSERT_EQ(words.size(), 21u);
        EXPECT_EQ(words[7], c.texCoord);
    }

    // The file's length tells which commands it holds.
    const struct {
        std::vector<std::string> args;
        size_t wordCount;
    } flagCases[] = {
        {{"tri.obj"}, 17},
        {{"tri.obj", "-normalize"}, 11},            // no scale commands, no normals
        {{"tri.obj", "-n"}, 21},
        {{"tri.obj", "-t", "128x128", "-n"}, 25},   // -n after a -t still counts
        {{"tri.obj", "-n", "-t", "128x128", "-normalize"}, 18},
        {{"tri.obj", "-N", "-Normalize", "-normal"}, 17},
    };
    for (const auto& c : flagCases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult run = Run(c.args);
        EXPECT_EQ(run.output, "tri.obj\nTri : Mesh Done.\n");
        EXPECT_EQ(ReadWords(dir / "Tri").size(), c.wordCount);
    }
}

} // namespace
