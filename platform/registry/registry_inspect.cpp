// Test controls of the registry: list keys, count open handles, start from an empty tree.
#include <algorithm>

#include "platform_test.h"
#include "registry_tree.h"

using namespace ceplatform;

namespace platform_test {

std::vector<std::u16string> RegistrySubKeys(LPCWSTR path) {
    std::vector<std::u16string> names;
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node = FindPathLocked(tree, path);
    if (node != nullptr) {
        for (const auto& child : node->children) {
            // The name as first created goes out, while the order is that of the map's lower-case
            // keys.
            names.push_back(child.second->name);
        }
    }
    return names;
}

long OpenRegistryKeys() {
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    return static_cast<long>(tree.openKeys.size());
}

void ClearRegistry() {
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    // Handles still open share ownership of their nodes, which can outlive the old root, so the
    // nodes are marked before it is let go. The handles stay in openKeys and still count in
    // OpenRegistryKeys.
    MarkDeletedLocked(*tree.root);
    tree.root = std::make_shared<RegistryNode>();
}

}  // namespace platform_test
