/*
 * Support code for the tests: scoped directories, whole-file reads and writes, runs of the program
 * as a child process, and conversions to and from mesh data. A run passes from StartVexaloom,
 * which forks and keeps the read ends of two pipes, to FinishVexaloom, which drains and closes
 * them and then reaps the child. Each started run therefore has to be finished exactly once.
 */
#include "test_support.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vexaloom-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The old directory is saved before the change; if the change throws, the destructor does not run
// and the process stays where it was.
ScopedCwd::ScopedCwd(const std::string& dir) : previous_(fs::current_path().string()) {
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Reads little-endian words whatever the host's byte order. Trailing bytes short of a word are
// dropped: 10 bytes give 2 words.
std::vector<uint32_t> ReadWords(const std::string& path) {
    std::string bytes = ReadFile(path);
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        words[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return words;
}

std::string FixturePath(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

std::unique_ptr<DisplayList> NewList() { return std::make_unique<DisplayList>(); }

std::vector<uint32_t> ImageOf(const DisplayList& list) {
    return std::vector<uint32_t>(list.Image(), list.Image() + list.ImageWordCount());
}

StartedVexaloom StartVexaloom(const std::vector<std::string>& args, const std::string& cwd,
                              const std::function<bool()>& prepare) {
    int outputPipe[2];
    int errorsPipe[2];
    // Close-on-exec removes the original pipe ends from the executed program; the dup2 copies on 1
    // and 2 do not inherit the flag and stay open.
    if (pipe2(outputPipe, O_CLOEXEC) != 0 || pipe2(errorsPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outputPipe[1], 1);
        dup2(errorsPipe[1], 2);
        // Leaves through _exit so that the child neither flushes stdio buffers copied from the
        // parent nor runs its exit handlers. Status 125 means prepare failed, 127 that chdir or
        // execv did.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (prepare && !prepare()) _exit(125);
        std::vector<char*> argv;
        std::string program = VEXALOOM_BINARY;
        argv.push_back(program.data());
        // execv wants mutable strings; all copies exist before their addresses are taken, so no
        // reallocation can invalidate argv.
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, reading in FinishVexaloom would never reach end of file.
    close(outputPipe[1]);
    close(errorsPipe[1]);
    return StartedVexaloom{pid, outputPipe[0], errorsPipe[0]};
}

RunResult FinishVexaloom(const StartedVexaloom& started) {
    RunResult result;
    // Both at once: a process that fills one pipe while the other is being
    // read to its end would never finish.
    pollfd fds[2] = {{started.outputFd, POLLIN, 0}, {started.errorsFd, POLLIN, 0}};
    std::string* texts[2] = {&result.output, &result.errors};
    int openCount = 2;
    while (openCount > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, since a hangup without data must still be seen as end of
            // file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    int status = 0;
    waitpid(started.pid, &status, 0);
    // Death by signal 9 gives status 137 and signal 9; a plain exit with 137 leaves signal at 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

RunResult RunVexaloom(const std::vector<std::string>& args, const std::string& cwd,
                      const std::function<bool()>& prepare) {
    return FinishVexaloom(StartVexaloom(args, cwd, prepare));
}

// Takes away root's right to write where the permissions forbid it, for this
// process and whatever it executes (the bounding and inheritable sets too, or
// exec would give root its capabilities back).
bool DropDacOverride() {
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Dropping from the bounding set needs CAP_SETPCAP, so without it the function returns
        // false here.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each set into two 32-bit words: cap / 32 picks the word, cap % 32 the bit.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        for (auto* set : {&data[cap / 32].effective, &data[cap / 32].permitted, &data[cap / 32].inheritable}) {
            *set &= ~(1u << (cap % 32));
        }
    }
    return syscall(SYS_capset, &header, data) == 0;
}

template <typename Element, typename Value>
static Element MakeElement(int mapping, int reference, std::vector<Value> values, std::vector<int32_t> indices) {
    Element e;
    e.mappingMode = mapping;
    e.referenceMode = reference;
    e.directArray.values = std::move(values);
    e.indexArray.values = std::move(indices);
    return e;
}

KFbxLayerElementUV UVs(int mapping, int reference, std::vector<KFbxVector2> values, std::vector<int32_t> indices) {
    return MakeElement<KFbxLayerElementUV>(mapping, reference, std::move(values), std::move(indices));
}

KFbxLayerElementNormal Normals(int mapping, int reference, std::vector<KFbxVector4> values,
                               std::vector<int32_t> indices) {
    return MakeElement<KFbxLayerElementNormal>(mapping, reference, std::move(values), std::move(indices));
}

Points ControlPointsOf(const KFbxMesh& mesh) {
    Points points;
    for (int i = 0; i < mesh.GetControlPointsCount(); ++i) {
        const KFbxVector4& p = mesh.GetControlPoints()[i];
        points.push_back({p[0], p[1], p[2], p[3]});
    }
    return points;
}

// A polygon without corners still gets an empty entry, keeping indices equal to the mesh's.
Polygons PolygonsOf(const KFbxMesh& mesh) {
    Polygons polygons;
    for (int i = 0; i < mesh.GetPolygonCount(); ++i) {
        polygons.emplace_back();
        for (int k = 0; k < mesh.GetPolygonSize(i); ++k) polygons.back().push_back(mesh.GetPolygonVertex(i, k));
    }
    return polygons;
}

// Searches depth first, so a match below an earlier child wins over a later sibling. The starting
// node's own name is not compared.
KFbxNode* FindNode(KFbxNode* node, const std::string& name) {
    for (int i = 0; i < node->GetChildCount(); ++i) {
        KFbxNode* child = node->GetChild(i);
        if (name == child->GetName()) return child;
        if (KFbxNode* found = FindNode(child, name)) return found;
    }
    return nullptr;
}
