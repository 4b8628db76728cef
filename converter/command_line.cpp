// The run: kit set-up, command line, import, walk and tear-down.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "converter.h"

// The FBX reader's import options; only the first two stay on.
static const struct {
    const char* path;
    bool value;
} kImportOptions[] = {
    {"Import|AdvOptGrp|FileFormat|Fbx|Material", true},
    {"Import|AdvOptGrp|FileFormat|Fbx|Texture", true},
    {"Import|AdvOptGrp|FileFormat|Fbx|Link", false},
    {"Import|AdvOptGrp|FileFormat|Fbx|Shape", false},
    {"Import|AdvOptGrp|FileFormat|Fbx|Gobo", false},
    {"Import|AdvOptGrp|FileFormat|Fbx|Animation", false},
    {"Import|AdvOptGrp|FileFormat|Fbx|Global_Settings", false},
};

void PrintHelp() {
    std::printf("Vexaloom - converts 3D models into Nintendo DS display lists\n");
    std::printf("Format: Vexaloom.exe [filename] [arguments]\n");
    std::printf("Arguments:\n");
    std::printf("     -n : export with normals\n");
    std::printf("     -normalize : Scale down mesh to -7 to 7 space. (Good for if you want to avoid using scale "
                "matrices)\n");
    std::printf("     -t ?x? : Export with texture UVs. (ex. -t 128x128) Resolutions are rounded to the nearest "
                "power of 2.\n");
    std::printf("By default the file will be exported with only vertex coordinates and scale to its original size");
    std::printf("This tool supports .dxf, .dae, .3ds, .obj, and .fbx. I recommend using .fbx as it supports the "
                "most features.");
    std::printf("Please report errors and feature requests on the project's issue tracker.");
}

// Rounds up to a power of two on the side's 32-bit pattern: 0 stays 0, and a
// negative side (a pattern above 2^31) wraps to 0.
static uint32_t RoundUpToPowerOfTwo(uint32_t side) {
    side -= 1;
    side |= side >> 1;
    side |= side >> 2;
    side |= side >> 4;
    side |= side >> 8;
    side |= side >> 16;
    return side + 1;
}

// The code j (0-7) with 8 << j equal to the rounded side, or false.
static bool SideCode(int32_t side, int32_t* code) {
    uint32_t rounded = RoundUpToPowerOfTwo(uint32_t(side));
    for (int32_t j = 0; j < 8; ++j) {
        if ((8u << j) == rounded) {
            *code = j;
            return true;
        }
    }
    return false;
}

bool ParseTextureSize(const char* text, int32_t* widthCode, int32_t* heightCode) {
    // %i takes hexadecimal (0x) and octal (leading 0) sides as well.
    int width = 0;
    int height = 0;
    if (std::sscanf(text, "%ix%i", &width, &height) != 2) return false;
    int32_t w = 0;
    int32_t h = 0;
    if (!SideCode(width, &w) || !SideCode(height, &h)) return false;
    *widthCode = w;
    *heightCode = h;
    return true;
}

// Fills gExportOptions from the arguments after the model file. False on a
// "-t" without a usable size, after its message.
static bool ReadOptions(int argc, char** argv) {
    gExportOptions = ExportOptions{};
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-n") == 0) {
            gExportOptions.withNormals = true;
        } else if (std::strcmp(arg, "-normalize") == 0) {
            gExportOptions.normalize = true;
        } else if (std::strcmp(arg, "-t") == 0) {
            gExportOptions.withTexCoords = true;
            // The next argument is the size text whatever it looks like.
            ++i;
            if (i >= argc ||
                !ParseTextureSize(argv[i], &gExportOptions.texWidthCode, &gExportOptions.texHeightCode)) {
                std::printf("Invalid Texture Size");
                return false;
            }
        }
    }
    return true;
}

const char kImportErrorMessage[] = "Error Importing file\nUse -h for help";

std::string ImportErrorLine(const char* fileName, const std::string& reason) {
    std::string line = std::string("Cannot import ") + fileName + ": " +
                       (reason.empty() ? std::string("the reader gives no reason") : reason);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line + "\n";
}

// The system's reason why the file cannot be read ("No such file or
// directory", "Is a directory"), or nothing. Never waits on a FIFO.
static std::string ReadFailure(const char* fileName) {
    if (fileName[0] == '\0') return std::string();
    int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char byte;
    ssize_t n = read(fd, &byte, 1);
    int error = errno;
    close(fd);
    return n < 0 && error != EAGAIN ? std::strerror(error) : std::string();
}

// The reason goes to standard error, before standard output's unchanged
// message, so on a console it stands on a line of its own.
static void ReportImportError(const char* fileName, const std::string& reason) {
    std::fputs(ImportErrorLine(fileName, reason).c_str(), stderr);
    std::printf("%s", kImportErrorMessage);
}

// Everything between the kit's set-up and its tear-down.
static int Convert(int argc, char** argv, KFbxImporter* importer) {
    if (argc < 2) {
        std::printf("File Name Required.\nUse -h for help.");
        return 2;
    }
    if (std::strcmp(argv[1], "-h") == 0) {
        PrintHelp();
        return 0;
    }
    if (!ReadOptions(argc, argv)) return 2;

    const char* fileName = argv[1];
    // A reader that crashes on a damaged file ends the run here as well.
    ArmImportGuard(fileName);
    bool initialized = importer->Initialize(fileName, -1, gSdkManager->GetIOSettings());
    KFbxScene* scene = nullptr;
    bool imported = false;
    if (initialized) {
        scene = KFbxScene::Create(gSdkManager, "Scene");
        imported = importer->Import(scene);
    }
    DisarmImportGuard();
    std::string reason = importer->GetLastErrorString();
    if (initialized) importer->Destroy();
    if (!imported) {
        if (!initialized) {
            std::string why = ReadFailure(fileName);
            if (!why.empty()) reason += " (" + why + ")";
        }
        ReportImportError(fileName, reason);
        return 1;
    }

    KFbxNode* root = scene->GetRootNode();
    std::cout << fileName << std::endl;
    bool allExported = true;
    if (root->GetChildCount(false) > 0) allExported = WalkNodes(root, 0);
    return allExported ? 0 : 1;
}

int RunConverter(int argc, char** argv) {
    gSdkManager = KFbxSdkManager::Create();
    gSdkManager->SetIOSettings(KFbxIOSettings::Create(gSdkManager, "IOSRoot"));
    KFbxIOSettings* settings = gSdkManager->GetIOSettings();
    for (const auto& option : kImportOptions) settings->SetBoolProp(option.path, option.value);
    KFbxImporter* importer = KFbxImporter::Create(gSdkManager, "");

    int status = Convert(argc, argv, importer);

    gSdkManager->Destroy(); // releases the settings, the importer and the scene
    gSdkManager = nullptr;
    return status;
}
