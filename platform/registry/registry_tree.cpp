// Paths and lookups in the registry tree.
#include "registry_tree.h"

namespace ceplatform {
namespace {

// The longest key name a registry component may have.
constexpr size_t kMaxKeyNameLength = 255;

char16_t FoldChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

RegistryTree& Registry() {
    static RegistryTree* tree = new RegistryTree;
    return *tree;
}

std::u16string FoldCase(const std::u16string& text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        c = FoldChar(c);
    }
    return folded;
}

bool SplitKeyPath(LPCWSTR path, std::vector<std::u16string>* components) {
    components->clear();
    if (path == nullptr) {
        return true;
    }
    std::u16string current;
    for (const WCHAR* c = path;; ++c) {
        if (*c == u'\\' || *c == 0) {
            if (!current.empty()) {
                components->push_back(current);
                current.clear();
            }
            if (*c == 0) {
                return true;
            }
            continue;
        }
        if (current.size() == kMaxKeyNameLength) {
            return false;
        }
        current.push_back(*c);
    }
}

std::shared_ptr<RegistryNode> FindNodeLocked(const std::shared_ptr<RegistryNode>& start,
                                             const std::vector<std::u16string>& components) {
    std::shared_ptr<RegistryNode> node = start;
    for (const std::u16string& component : components) {
        auto child = node->children.find(FoldCase(component));
        if (child == node->children.end()) {
            return nullptr;
        }
        node = child->second;
    }
    return node;
}

std::shared_ptr<RegistryNode> CreateNodeLocked(const std::shared_ptr<RegistryNode>& start,
                                               const std::vector<std::u16string>& components, bool* created) {
    std::shared_ptr<RegistryNode> node = start;
    *created = false;
    for (const std::u16string& component : components) {
        std::shared_ptr<RegistryNode>& child = node->children[FoldCase(component)];
        *created = child == nullptr;
        if (*created) {
            child = std::make_shared<RegistryNode>();
            child->name = component;
        }
        node = child;
    }
    return node;
}

void SetValueLocked(RegistryNode& node, const std::u16string& name, DWORD type, std::vector<BYTE> data) {
    RegistryValue& value = node.values[FoldCase(name)];
    if (value.name.empty()) {
        value.name = name;
    }
    value.type = type;
    value.data = std::move(data);
}

namespace {

void CopyKeysLocked(const RegistryNode& node, std::vector<std::u16string>* path, std::vector<RegistryKeyCopy>* keys) {
    RegistryKeyCopy key;
    key.path = *path;
    key.hasSubKeys = !node.children.empty();
    for (const auto& value : node.values) {
        key.values.push_back(value.second);
    }
    keys->push_back(std::move(key));
    for (const auto& child : node.children) {
        path->push_back(child.second->name);
        CopyKeysLocked(*child.second, path, keys);
        path->pop_back();
    }
}

}  // namespace

std::shared_ptr<RegistryNode> FindPathLocked(const RegistryTree& tree, LPCWSTR path) {
    std::vector<std::u16string> components;
    if (!SplitKeyPath(path, &components)) {
        return nullptr;
    }
    return FindNodeLocked(tree.root, components);
}

std::vector<RegistryKeyCopy> CopyRegistryKeys(LPCWSTR path) {
    std::vector<RegistryKeyCopy> keys;
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node = FindPathLocked(tree, path);
    if (node != nullptr) {
        std::vector<std::u16string> relative;
        CopyKeysLocked(*node, &relative, &keys);
    }
    return keys;
}

void MarkDeletedLocked(RegistryNode& node) {
    node.deleted = true;
    for (auto& child : node.children) {
        MarkDeletedLocked(*child.second);
    }
}

}  // namespace ceplatform
