// The registry's inner state: one HKEY_LOCAL_MACHINE tree of keys and values, the open key
// handles, and the one lock that guards both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "winreg.h"

namespace ceplatform {

struct RegistryValue {
    std::u16string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Orders names as their lower-case forms; a name can be looked up without being folded first.
struct FoldedLess {
    using is_transparent = void;
    bool operator()(std::u16string_view left, std::u16string_view right) const;
};

struct RegistryNode {
    std::u16string name;  // as first created
    // Keyed by the lower-case name: names compare without regard to case.
    std::map<std::u16string, std::shared_ptr<RegistryNode>, FoldedLess> children;
    std::map<std::u16string, RegistryValue, FoldedLess> values;
    bool deleted = false;  // a handle still open on a deleted key answers ERROR_KEY_DELETED
    // The key holding this one in its children; NULL for the root and once deleted.
    RegistryNode* parent = nullptr;
    // The stamp of the last change to this key or any key below it: a value written, a key
    // created or deleted. Stamps come from one counter and only grow, so a key made anew never
    // shows the stamp of one it replaced.
    uint64_t changed = 0;
};

struct RegistryTree {
    std::mutex lock;
    std::shared_ptr<RegistryNode> root = std::make_shared<RegistryNode>();
    std::unordered_set<HKEY> openKeys;
};

// The one registry of the process. Never destroyed: detached threads may still use it at exit.
RegistryTree& Registry();

std::u16string FoldCase(std::u16string_view text);
// The components of a backslash-separated path, as views into it; empty components are skipped.
// False when a component is longer than a key name may be.
using KeyPath = std::vector<std::u16string_view>;
bool SplitKeyPath(LPCWSTR path, KeyPath* components);
KeyPath KeyPathOf(const std::vector<std::u16string>& names);
// The node at `components` below `start`, or NULL. Lock held.
std::shared_ptr<RegistryNode> FindNodeLocked(const std::shared_ptr<RegistryNode>& start, const KeyPath& components);
// The node at a path below the root, or NULL when the path names no key or cannot be one. Lock held.
std::shared_ptr<RegistryNode> FindPathLocked(const RegistryTree& tree, LPCWSTR path);

// The node at `components` below `start`, created with every missing key on the way; `created`
// tells whether the last one was new. Lock held.
std::shared_ptr<RegistryNode> CreateNodeLocked(const std::shared_ptr<RegistryNode>& start, const KeyPath& components,
                                               bool* created);
// Writes a value whole; a value keeps the name it was first written with. Lock held.
void SetValueLocked(RegistryNode& node, std::u16string_view name, DWORD type, std::vector<BYTE> data);
// Stamps a change to `node` on it and on every key above it. Lock held.
void NoteChangeLocked(RegistryNode& node);

// One key of a copy of part of the tree: its names from the copied key down (as first created),
// and its values in case-insensitive order of their names.
struct RegistryKeyCopy {
    std::vector<std::u16string> path;
    std::vector<RegistryValue> values;
    bool hasSubKeys = false;
};
// The key HKEY_LOCAL_MACHINE\path and every key below it, parents before their children and
// brothers in case-insensitive order, copied under one hold of the lock, with the key's change
// stamp when `changed` is given. Empty (and stamp 0) when there is no such key.
std::vector<RegistryKeyCopy> CopyRegistryKeys(LPCWSTR path, uint64_t* changed = nullptr);
// The change stamp of the key HKEY_LOCAL_MACHINE\path: equal to an earlier one only when nothing
// at or below the key changed in between. 0 when there is no such key.
uint64_t RegistryKeyChanged(LPCWSTR path);

// Marks a key and every key below it deleted, for the handles still open on them. Lock held.
void MarkDeletedLocked(RegistryNode& node);

}  // namespace ceplatform

// An open key handle.
struct RegistryKeyObject {
    std::shared_ptr<ceplatform::RegistryNode> node;
};
