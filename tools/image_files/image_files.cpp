// Writes the Platform Builder files that put one driver into a Windows CE OS image:
//   <model>.reg  the registry keys that installing the driver creates, taken from the driver
//                itself: the library's USBInstallDriver runs in the emulated platform and every
//                key it wrote is exported (the driver key with "Dll" and "Prefix", the USB client
//                driver identifier and its LoadClients settings key), so file and driver agree;
//   <model>.bib  the MODULES entry for the library.
//
//   image_files <model> <driver folder> <output folder>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "registry_file.h"
#include "usb_bus.h"

namespace {

constexpr char kLibraryPathVariable[] = "CE_LIBRARY_PATH";

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        std::fprintf(stderr, "image_files: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A kernel-mode driver (the USB host driver and the device manager load it): system file (S),
// hidden (H), loaded in kernel space (K).
std::string BibText(const std::string& library) {
    char entry[160];
    std::snprintf(entry, sizeof entry, "    %-16s $(_FLATRELEASEDIR)\\%-16s NK  SHK\r\n", library.c_str(),
                  library.c_str());
    return "; " + library + ": the module of the USB CCID smart-card reader driver\r\nMODULES\r\n" + entry;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: image_files <model> <driver folder> <output folder>\n");
        return 2;
    }
    const std::string model = argv[1];
    const std::string library = model + ".dll";
    setenv(kLibraryPathVariable, argv[2], 1);

    const std::u16string wideLibrary(library.begin(), library.end());
    if (!usb_bus::InstallClientDriver(wideLibrary.c_str())) {
        std::fprintf(stderr, "image_files: %s cannot be installed (no library in %s, or USBInstallDriver failed)\n",
                     library.c_str(), argv[2]);
        return 1;
    }
    const std::string keys = registry_file::ExportRegistryKeys(u"");
    if (keys.empty()) {
        std::fprintf(stderr, "image_files: USBInstallDriver of %s wrote no registry key\n", library.c_str());
        return 1;
    }
    const std::string folder = std::string(argv[3]) + "/";
    // The comment goes after the "REGEDIT4" line, which regedit wants first.
    const size_t header = keys.find("\r\n") + 2;
    const std::string reg = keys.substr(0, header) + "; " + library +
                            ": the registry keys that installing the driver creates\r\n" + keys.substr(header);
    return WriteFile(folder + model + ".reg", reg) && WriteFile(folder + model + ".bib", BibText(library)) ? 0 : 1;
}
