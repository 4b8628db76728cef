// The command line and the run, through the built binary: the early endings,
// the texture-size rule, the import's failures and the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the converter without root's override of file permissions, so that a
// file without read permission cannot be opened.
RunResult RunVexaloomUnprivileged(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> command = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                        "--bounding-set=-dac_override,-dac_read_search", VEXALOOM_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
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

    for (const char* name : {"missing.obj", "", "folder.obj", "garbage.fbx", "missing"}) {
        SCOPED_TRACE(name);
        RunResult run = Run({name, "-n"});
        EXPECT_EQ(run.output, kImportError);
        EXPECT_EQ(run.status, 1);
    }
    RunResult unreadable = RunVexaloomUnprivileged({"unreadable.obj"}, dir.path());
    EXPECT_EQ(unreadable.output, kImportError);
    EXPECT_EQ(unreadable.status, 1);
}

} // namespace
