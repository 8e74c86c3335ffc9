// The registry file reader on any text: it accepts the text or answers one line naming the file
// and line at fault. What it accepts, written into the registry and exported, reads back to the
// very same registry.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform_test.h"
#include "registry_file.h"

namespace {

const char kFileName[] = "fuzz.reg";

void CheckValues(const registry_file::FileKey& key) {
    for (const std::u16string& name : key.path) {
        FUZZ_CHECK(!name.empty() && name.size() <= 255, "a key name that is empty or too long");
    }
    for (const registry_file::FileValue& value : key.values) {
        // A REG_DWORD of another length than 4 is legal (RegSetValueEx takes it, and an export
        // writes it as hex(4):), so its length is left to the round trip below.
        if (value.type == REG_SZ || value.type == REG_MULTI_SZ) {
            FUZZ_CHECK(value.data.size() % 2 == 0, "text of an odd number of bytes");
        }
    }
}

// The registry holds exactly the keys of `keys`: its export is what exporting them gives again.
std::string ExportOf(const std::vector<registry_file::FileKey>& keys) {
    platform_test::ClearRegistry();
    registry_file::ApplyRegistryKeys(keys);
    return registry_file::ExportRegistryKeys(u"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const registry_file::FileParse parse = registry_file::ParseRegistryText(text, kFileName);
    if (!parse.ok) {
        FUZZ_CHECK(parse.message.rfind(std::string(kFileName) + ":", 0) == 0,
                   "refusal without the file and line: " + parse.message);
        FUZZ_CHECK(parse.message.find('\n') == std::string::npos, "refusal message of several lines");
        return 0;
    }
    for (const registry_file::FileKey& key : parse.keys) {
        CheckValues(key);
    }
    const std::string exported = ExportOf(parse.keys);
    const registry_file::FileParse again = registry_file::ParseRegistryText(exported, kFileName);
    FUZZ_CHECK(again.ok, "an export that does not read back: " + again.message);
    FUZZ_CHECK(ExportOf(again.keys) == exported, "an export that reads back to another registry");
    platform_test::ClearRegistry();
    return 0;
}
