// The built driver libraries: one file per model, named by the model code in lower case, each
// exporting the stream entry points, the USB client entry points and the library entry, and no
// other symbol. Read from the files' dynamic symbol tables.
#include <elf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "models.h"

namespace {

const std::set<std::string> kEntryPoints = {
    "SCR_Init",  "SCR_Deinit",   "SCR_Open",        "SCR_Close",       "SCR_IOControl",
    "SCR_Read",  "SCR_Write",    "SCR_Seek",        "SCR_PowerUp",     "SCR_PowerDown",
    "USBDeviceAttach", "USBInstallDriver", "USBUnInstallDriver", "DllMain"};

template <typename Record>
bool ReadRecord(const std::vector<char>& file, size_t offset, Record* record) {
    if (offset > file.size() || file.size() - offset < sizeof(Record)) {
        return false;
    }
    std::copy(file.begin() + offset, file.begin() + offset + sizeof(Record), reinterpret_cast<char*>(record));
    return true;
}

// The record types of one ELF class: 64-bit on x86-64, 32-bit on i386 and armhf.
struct Elf64Types {
    using Header = Elf64_Ehdr;
    using Section = Elf64_Shdr;
    using Symbol = Elf64_Sym;
    static int Binding(unsigned char info) { return ELF64_ST_BIND(info); }
};
struct Elf32Types {
    using Header = Elf32_Ehdr;
    using Section = Elf32_Shdr;
    using Symbol = Elf32_Sym;
    static int Binding(unsigned char info) { return ELF32_ST_BIND(info); }
};

// The names of the global and weak symbols that the file defines in its dynamic symbol table.
template <typename Elf>
std::set<std::string> DefinedDynamicSymbolsOf(const std::vector<char>& file) {
    typename Elf::Header header{};
    std::set<std::string> names;
    if (!ReadRecord(file, 0, &header)) {
        return names;
    }
    for (size_t i = 0; i < header.e_shnum; ++i) {
        typename Elf::Section table{};
        typename Elf::Section strings{};
        if (!ReadRecord(file, header.e_shoff + i * header.e_shentsize, &table) || table.sh_type != SHT_DYNSYM ||
            !ReadRecord(file, header.e_shoff + table.sh_link * header.e_shentsize, &strings)) {
            continue;
        }
        for (size_t offset = table.sh_offset; offset + sizeof(typename Elf::Symbol) <= table.sh_offset + table.sh_size;
             offset += sizeof(typename Elf::Symbol)) {
            typename Elf::Symbol symbol{};
            const int binding = ReadRecord(file, offset, &symbol) ? Elf::Binding(symbol.st_info) : STB_LOCAL;
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            const size_t name = strings.sh_offset + symbol.st_name;
            if (name < file.size()) {
                names.insert(std::string(&file[name]));
            }
        }
    }
    return names;
}

// Fails the test when the file is not an ELF file of this build's class with such a table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const std::string magic(ELFMAG, SELFMAG);
    const bool isElf = file.size() > EI_CLASS && std::equal(magic.begin(), magic.end(), file.begin());
    EXPECT_TRUE(isElf && file[EI_CLASS] == ownClass) << path << " is not an ELF file of this build's class";
    std::set<std::string> names;
    if (isElf && file[EI_CLASS] == ELFCLASS64) {
        names = DefinedDynamicSymbolsOf<Elf64Types>(file);
    } else if (isElf && file[EI_CLASS] == ELFCLASS32) {
        names = DefinedDynamicSymbolsOf<Elf32Types>(file);
    }
    EXPECT_FALSE(names.empty()) << path << " has no dynamic symbols";
    return names;
}

class ExportsTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ExportsTest, LibraryExportsTheEntryPointsAndNothingElse) {
    const std::string path = std::string(DRIVER_FOLDER) + "/" + GetParam().model + ".so";
    EXPECT_EQ(DefinedDynamicSymbols(path), kEntryPoints);
}

INSTANTIATE_TEST_SUITE_P(AllModels, ExportsTest, ::testing::ValuesIn(AllModels()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.model; });

}  // namespace
