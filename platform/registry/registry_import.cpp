// Importing a registry file: the whole file is read and checked first, then written in one step.
#include "registry_file.h"
#include "registry_tree.h"

using namespace ceplatform;

namespace registry_file {

void ApplyRegistryKeys(const std::vector<FileKey>& keys) {
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    for (const FileKey& key : keys) {
        bool created = false;
        std::shared_ptr<RegistryNode> node = CreateNodeLocked(tree.root, KeyPathOf(key.path), &created);
        for (const FileValue& value : key.values) {
            SetValueLocked(*node, value.name, value.type, value.data);
        }
    }
}

bool ImportRegistryFile(const std::string& path, std::string* message) {
    FileParse parse = ReadRegistryFile(path);
    if (!parse.ok) {
        *message = parse.message;
        return false;
    }
    ApplyRegistryKeys(parse.keys);
    return true;
}

}  // namespace registry_file
