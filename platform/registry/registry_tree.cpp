// Paths and lookups in the registry tree.
#include "registry_tree.h"

#include <algorithm>

namespace ceplatform {
namespace {

// The longest key name a registry component may have.
constexpr size_t kMaxKeyNameLength = 255;

// Folds A to Z alone; any other letter, such as U+00C9 beside U+00E9, stays distinct from its
// other case.
char16_t FoldChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

RegistryTree& Registry() {
    static RegistryTree* tree = new RegistryTree;
    return *tree;
}

// Both sides are folded character by character, so a lookup needs no folded copy. When one name is
// the start of the other, the shorter comes first: "Ab" sorts before "abc", and "AB" equals "ab".
bool FoldedLess::operator()(std::u16string_view left, std::u16string_view right) const {
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        const char16_t l = FoldChar(left[i]);
        const char16_t r = FoldChar(right[i]);
        if (l != r) {
            return l < r;
        }
    }
    return left.size() < right.size();
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        c = FoldChar(c);
    }
    return folded;
}

// A NULL path gives no components and so stands for the node the search starts from. The views
// point into `path`, which has to outlive them.
bool SplitKeyPath(LPCWSTR path, KeyPath* components) {
    components->clear();
    if (path == nullptr) {
        return true;
    }
    components->reserve(8);
    const WCHAR* begin = path;
    for (const WCHAR* c = path;; ++c) {
        if (*c == u'\\' || *c == 0) {
            // Equal positions mean an empty component: "\A\\B\" yields just A and B.
            if (c != begin) {
                components->emplace_back(begin, static_cast<size_t>(c - begin));
            }
            if (*c == 0) {
                return true;
            }
            begin = c + 1;
            continue;
        }
        // Here c is a further character of the component, so 255 characters pass and the 256th
        // fails. Components found before it stay in the list.
        if (static_cast<size_t>(c - begin) == kMaxKeyNameLength) {
            return false;
        }
    }
}

KeyPath KeyPathOf(const std::vector<std::u16string>& names) {
    return KeyPath(names.begin(), names.end());
}

std::shared_ptr<RegistryNode> FindNodeLocked(const std::shared_ptr<RegistryNode>& start, const KeyPath& components) {
    std::shared_ptr<RegistryNode> node = start;
    for (std::u16string_view component : components) {
        auto child = node->children.find(component);
        if (child == node->children.end()) {
            return nullptr;
        }
        node = child->second;
    }
    return node;
}

std::shared_ptr<RegistryNode> CreateNodeLocked(const std::shared_ptr<RegistryNode>& start, const KeyPath& components,
                                               bool* created) {
    std::shared_ptr<RegistryNode> node = start;
    *created = false;
    for (std::u16string_view component : components) {
        auto found = node->children.find(component);
        if (found == node->children.end()) {
            // The entry starts with a null node, which is how the next lines tell a new key from
            // one already there.
            found = node->children.emplace(FoldCase(component), nullptr).first;
        }
        std::shared_ptr<RegistryNode>& child = found->second;
        *created = child == nullptr;
        if (*created) {
            child = std::make_shared<RegistryNode>();
            child->name = std::u16string(component);
            // The parent has to be set before the change is noted, as the stamp climbs through it.
            // With A and B both missing in A\B, A and the root are stamped first for A, then again
            // with a higher stamp for B.
            child->parent = node.get();
            NoteChangeLocked(*child);
        }
        node = child;
    }
    return node;
}

void SetValueLocked(RegistryNode& node, std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    auto found = node.values.find(name);
    if (found == node.values.end()) {
        found = node.values.emplace(FoldCase(name), RegistryValue()).first;
    }
    RegistryValue& value = found->second;
    // Just the map key is folded; the name as written is kept here, and later writes in another
    // case leave it alone.
    if (value.name.empty()) {
        value.name = std::u16string(name);
    }
    value.type = type;
    value.data = std::move(data);
    NoteChangeLocked(node);
}

// The counter has no lock of its own and relies on the caller holding the tree's. One call puts
// the same stamp on the node and its ancestors; on a deleted node the loop ends at once.
void NoteChangeLocked(RegistryNode& node) {
    static uint64_t clock = 0;
    const uint64_t stamp = ++clock;
    // A key not deleted has every key above it in the tree; a deleted one changes no live key.
    for (RegistryNode* key = &node; key != nullptr && !key->deleted; key = key->parent) {
        key->changed = stamp;
    }
}

namespace {

// `path` is one buffer for the whole walk: a name is pushed before descending and popped after,
// and each key takes its own copy. For a key with child B and grandchild C the paths are empty, B,
// and B, C.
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
    KeyPath components;
    if (!SplitKeyPath(path, &components)) {
        return nullptr;
    }
    return FindNodeLocked(tree.root, components);
}

std::vector<RegistryKeyCopy> CopyRegistryKeys(LPCWSTR path, uint64_t* changed) {
    std::vector<RegistryKeyCopy> keys;
    RegistryTree& tree = Registry();
    // One hold covers the search, the copy and the stamp, so the stamp belongs to exactly the
    // state copied.
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node = FindPathLocked(tree, path);
    if (node != nullptr) {
        std::vector<std::u16string> relative;
        CopyKeysLocked(*node, &relative, &keys);
    }
    if (changed != nullptr) {
        *changed = node != nullptr ? node->changed : 0;
    }
    return keys;
}

uint64_t RegistryKeyChanged(LPCWSTR path) {
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node = FindPathLocked(tree, path);
    return node != nullptr ? node->changed : 0;
}

// Clearing the parent matters because it is a plain pointer: a node kept alive by a handle may
// outlast the key above it. The children stay attached to their node.
void MarkDeletedLocked(RegistryNode& node) {
    node.deleted = true;
    node.parent = nullptr;
    for (auto& child : node.children) {
        MarkDeletedLocked(*child.second);
    }
}

}  // namespace ceplatform
