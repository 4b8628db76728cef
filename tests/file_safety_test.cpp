// The file-safety sweep through the whole run, on model files read from disk:
// whatever refuses or fails an export, a file that already bears the node's
// name is byte-identical afterwards, nothing else appears or stays behind in
// the working directory, no node name leads a file out of it, and an interrupt
// leaves no temporary file behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Every regular file of a directory with its bytes, and every other entry with
// its kind, so that a comparison of two snapshots sees any change at all.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        fs::file_status status = fs::symlink_status(e.path());
        std::string name = e.path().filename().string();
        entries[name] = fs::is_regular_file(status) ? "file:" + ReadFile(e.path().string())
                                                    : "kind:" + std::to_string(int(status.type()));
    }
    return entries;
}

// Files may grow to `bytes`; a longer write falls short, then fails (SIGXFSZ
// is ignored, and stays ignored across exec).
std::function<bool()> LimitFileSize(rlim_t bytes) {
    return [bytes] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
}

// One OBJ object: its name, whether its corners carry texture coordinates and
// normals, and how many copies of one triangle it holds.
struct ObjObject {
    std::string name;
    bool withUVs;
    bool withNormals;
    int triangles;
};

std::string ObjText(const std::vector<ObjObject>& objects) {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\n";
    for (const ObjObject& o : objects) {
        std::string face = "f";
        for (int i = 1; i <= 3; ++i) {
            std::string corner = " " + std::to_string(i);
            if (o.withUVs || o.withNormals) corner += "/" + (o.withUVs ? std::to_string(i) : "");
            if (o.withNormals) corner += "/1";
            face += corner;
        }
        text += "o " + o.name + "\n";
        text.reserve(text.size() + size_t(o.triangles) * (face.size() + 1));
        for (int t = 0; t < o.triangles; ++t) text += face + "\n";
    }
    return text;
}

// An ASCII FBX 7.4 scene of one-triangle mesh nodes, one per name, below the root.
std::string FbxText(const std::vector<std::string>& names) {
    std::string objects, connections;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string geometry = std::to_string(1000 + i), model = std::to_string(2000 + i);
        objects += "\tGeometry: " + geometry + ", \"Geometry::g" + std::to_string(i) + "\", \"Mesh\" {\n"
                   "\t\tVertices: *9 {\n\t\t\ta: 0,0,0,1,0,0,0,1,0\n\t\t}\n"
                   "\t\tPolygonVertexIndex: *3 {\n\t\t\ta: 0,1,-3\n\t\t}\n\t}\n"
                   "\tModel: " + model + ", \"Model::" + names[i] + "\", \"Mesh\" {\n"
                   "\t\tVersion: 232\n\t\tProperties70:  {\n\t\t}\n\t}\n";
        connections += "\tC: \"OO\"," + geometry + "," + model + "\n\tC: \"OO\"," + model + ",0\n";
    }
    return "; FBX 7.4.0 project file\n"
           "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
           "Objects:  {\n" + objects + "}\nConnections:  {\n" + connections + "}\n";
}

// A run's working directory and, beside it, the model files.
struct Sandbox {
    TempDir root;
    std::string work = root / "work";
    std::string models = root / "models";
    Sandbox() {
        fs::create_directory(work);
        fs::create_directory(models);
    }
};

struct RefusalCase {
    const char* what;
    std::string model;                // text of the model file, or a fixture's path
    const char* extension;            // of the model file written from `model`
    std::vector<std::string> args;    // after the model file
    std::vector<std::string> failing; // nodes whose export must fail
    std::vector<std::string> done;    // nodes whose export must succeed
    std::function<bool()> prepare;    // in the converter's process, before exec
    bool readOnlyDirectory = false;
};

TEST(FileSafety, EveryKindOfFailedExportLeavesTheExistingFileAlone) {
    // 280,000 vertices of five words each with "-n -t" do not fit the list.
    const int kOverflowingTriangles = 280000;
    const RefusalCase cases[] = {
        {"missing normals", ObjText({{"Bare", true, false, 1}, {"Lit", true, true, 1}}), "obj", {"-n"},
         {"Bare"}, {"Lit"}, {}},
        {"missing UVs", ObjText({{"Plain", false, true, 1}, {"Mapped", true, true, 1}}), "obj",
         {"-t", "64x64"}, {"Plain"}, {"Mapped"}, {}},
        {"failed triangulation", FixturePath("kit_self_intersecting.obj"), nullptr, {}, {"Zigzag"}, {"Fine"}, {}},
        {"overflow", ObjText({{"Huge", true, true, kOverflowingTriangles}, {"Small", true, true, 1}}), "obj",
         {"-n", "-t", "128x128"}, {"Huge"}, {"Small"}, {}},
        {"unwritable directory", ObjText({{"Small", false, false, 1}}), "obj", {}, {"Small"}, {},
         DropDacOverride, true},
        // The small list takes 68 bytes, the big one 6,040.
        {"write failing part-way", ObjText({{"Big", false, false, 100}, {"Small", false, false, 1}}), "obj", {},
         {"Big"}, {"Small"}, LimitFileSize(1000)},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        std::string model = c.model;
        if (c.extension) {
            model = box.models + "/model." + c.extension;
            WriteFile(model, c.model);
        }
        for (const std::vector<std::string>* names : {&c.failing, &c.done}) {
            for (const std::string& name : *names) {
                WriteFile(box.work + "/" + name, "old contents of " + name);
                chmod((box.work + "/" + name).c_str(), 0640);
            }
        }
        const std::map<std::string, std::string> before = Snapshot(box.work);
        const std::map<std::string, std::string> rootBefore = Snapshot(box.root.path());
        if (c.readOnlyDirectory) chmod(box.work.c_str(), 0555);

        std::vector<std::string> args{model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunVexaloom(args, box.work, c.prepare);
        chmod(box.work.c_str(), 0755);

        EXPECT_EQ(run.status, 1) << run.output;
        const std::map<std::string, std::string> after = Snapshot(box.work);
        std::set<std::string> names;
        for (const auto& entry : after) names.insert(entry.first);
        std::set<std::string> expected(c.failing.begin(), c.failing.end());
        expected.insert(c.done.begin(), c.done.end());
        EXPECT_EQ(names, expected) << "no other file may appear or stay behind";
        for (const std::string& name : c.failing) EXPECT_EQ(after.at(name), before.at(name)) << name;
        for (const std::string& name : c.done) {
            std::vector<uint32_t> words = ReadWords(box.work + "/" + name);
            ASSERT_FALSE(words.empty()) << name;
            EXPECT_EQ(words[0], words.size() - 1) << name;
        }
        EXPECT_EQ(Snapshot(box.root.path()), rootBefore);
    }
}

TEST(FileSafety, NodeNamesNeverLeadOutOfTheWorkingDirectory) {
    Sandbox box;
    WriteFile(box.root / "x", "old x");
    WriteFile(box.root / "abs", "old abs");
    const std::string kTmpX = "/tmp/x";
    const bool tmpXExisted = FileExists(kTmpX);
    const std::string tmpXBefore = ReadFile(kTmpX);
    const std::vector<std::string> refused = {"../x", box.root / "abs", kTmpX, "a\\b", "c:x", "sub/x", ".", "..", ""};
    std::vector<std::string> names = refused;
    names.push_back("ok");
    WriteFile(box.models + "/names.fbx", FbxText(names));
    fs::create_directory(box.work + "/sub");
    const std::map<std::string, std::string> rootBefore = Snapshot(box.root.path());

    RunResult run = RunVexaloom({box.models + "/names.fbx"}, box.work);
    EXPECT_EQ(run.status, 1) << run.output;

    std::set<std::string> entries;
    for (const auto& entry : Snapshot(box.work)) entries.insert(entry.first);
    EXPECT_EQ(entries, (std::set<std::string>{"ok", "sub"}));
    EXPECT_TRUE(fs::is_empty(box.work + "/sub"));
    EXPECT_EQ(Snapshot(box.root.path()), rootBefore);
    EXPECT_EQ(FileExists(kTmpX), tmpXExisted);
    EXPECT_EQ(ReadFile(kTmpX), tmpXBefore);
    // Every refused name is reported as a failed export.
    size_t failed = 0;
    for (size_t at = run.output.find("Failed"); at != std::string::npos; at = run.output.find("Failed", at + 1)) {
        ++failed;
    }
    EXPECT_EQ(failed, refused.size()) << run.output;
}

// Whether the process has ended (it is not reaped: FinishVexaloom does that).
bool HasEnded(int pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Runs the converter in box.work and sends it `signal` while one of its
// temporary files exists: each time a temporary file appears, the process is
// stopped and the file looked for; if the write was already over, the run
// goes on to its next file. The watch spins rather than sleeps, as waking a
// sleeping thread can take longer than a whole write. False when no file was
// caught before the run ended.
bool InterruptWhileWriting(const Sandbox& box, const std::vector<std::string>& args, int signal,
                           const std::function<bool()>& prepare, RunResult* run) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, box.work.c_str(), IN_CREATE) < 0) {
        ADD_FAILURE() << "inotify";
        return false;
    }
    // At a lower priority, a busy machine slows the converter's writes more
    // than it slows this watch.
    StartedVexaloom started = StartVexaloom(args, box.work, [&prepare] {
        return setpriority(PRIO_PROCESS, 0, 10) == 0 && (!prepare || prepare());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool caught = false;
    alignas(inotify_event) char events[4096];
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        ssize_t size = read(watch, events, sizeof events);
        if (size <= 0) {
            if (HasEnded(started.pid)) break;
            continue;
        }
        std::string tempName;
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            std::string name = event->len ? event->name : "";
            if (name.rfind(".vexaloom-", 0) == 0) tempName = name;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
        if (tempName.empty()) continue;
        kill(started.pid, SIGSTOP);
        siginfo_t info{};
        waitid(P_PID, id_t(started.pid), &info, WSTOPPED | WEXITED | WNOWAIT);
        caught = info.si_code == CLD_STOPPED && FileExists(box.work + "/" + tempName);
        if (caught) kill(started.pid, signal);
        kill(started.pid, SIGCONT);
    }
    close(watch);
    *run = FinishVexaloom(started);
    return caught;
}

bool IgnoreHangUps() { return signal(SIGHUP, SIG_IGN) != SIG_ERR; }

// A stack limit that cannot be raised: the job runs on a thread of its own.
bool FixedStackLimit() {
    rlimit limit{8 << 20, 8 << 20};
    return setrlimit(RLIMIT_STACK, &limit) == 0;
}

TEST(FileSafety, AnInterruptRemovesTheTemporaryFileAndEndsTheRunByItsSignal) {
    // Each Big list takes about 3 MiB, so its write takes a while; an old
    // Big1 must stay as it was.
    const std::string model =
        ObjText({{"Big1", true, true, 50000}, {"Big2", true, true, 50000}, {"Big3", true, true, 50000}});
    const struct {
        int signal;
        std::function<bool()> prepare;
        bool endsTheRun; // false: the process was started ignoring the signal
    } cases[] = {
        {SIGINT, {}, true},
        {SIGTERM, {}, true},
        {SIGHUP, {}, true},
        {SIGTERM, FixedStackLimit, true},
        {SIGHUP, IgnoreHangUps, false}, // as under nohup: the run goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.endsTheRun ? "" : ", ignored"));
        bool caught = false;
        // A few runs, in case every write of one was over before it stopped.
        for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
            Sandbox box;
            WriteFile(box.models + "/model.obj", model);
            WriteFile(box.work + "/Big1", "old contents of Big1");
            RunResult run;
            caught = InterruptWhileWriting(box, {box.models + "/model.obj", "-n", "-t", "128x128"}, c.signal,
                                           c.prepare, &run);
            if (!caught) continue;
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(box.work)) names.insert(entry.path().filename().string());
            if (c.endsTheRun) {
                EXPECT_EQ(run.signal, c.signal) << run.output << run.errors;
                // Lists written before the interrupt stay, whole; the old Big1
                // stays unless its own list was written; nothing else is left.
                EXPECT_EQ(names.count("Big3"), 0u);
                for (const std::string& name : names) {
                    EXPECT_TRUE(name == "Big1" || name == "Big2") << name << " stays behind";
                    if (name == "Big1" && ReadFile(box.work + "/Big1") == "old contents of Big1") continue;
                    std::vector<uint32_t> words = ReadWords(box.work + "/" + name);
                    EXPECT_TRUE(!words.empty() && words[0] == words.size() - 1) << name << " is cut short";
                }
            } else {
                EXPECT_EQ(run.status, 0) << run.output << run.errors;
                EXPECT_EQ(names, (std::set<std::string>{"Big1", "Big2", "Big3"}));
                EXPECT_GT(ReadWords(box.work + "/Big1").size(), 100000u);
            }
        }
        EXPECT_TRUE(caught) << "no run could be stopped while its temporary file existed";
    }
}

} // namespace
