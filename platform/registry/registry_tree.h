// The registry's inner state: one HKEY_LOCAL_MACHINE tree of keys and values, the open key
// handles, and the one lock that guards both.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "winreg.h"

namespace ceplatform {

struct RegistryValue {
    std::u16string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegistryNode {
    std::u16string name;  // as first created
    // Keyed by the lower-case name: names compare without regard to case.
    std::map<std::u16string, std::shared_ptr<RegistryNode>> children;
    std::map<std::u16string, RegistryValue> values;
    bool deleted = false;  // a handle still open on a deleted key answers ERROR_KEY_DELETED
};

struct RegistryTree {
    std::mutex lock;
    std::shared_ptr<RegistryNode> root = std::make_shared<RegistryNode>();
    std::unordered_set<HKEY> openKeys;
};

// The one registry of the process. Never destroyed: detached threads may still use it at exit.
RegistryTree& Registry();

std::u16string FoldCase(const std::u16string& text);
// The components of a backslash-separated path; empty components are skipped. False when a
// component is longer than a key name may be.
bool SplitKeyPath(LPCWSTR path, std::vector<std::u16string>* components);
// The node at `components` below `start`, or NULL. Lock held.
std::shared_ptr<RegistryNode> FindNodeLocked(const std::shared_ptr<RegistryNode>& start,
                                             const std::vector<std::u16string>& components);
// The node at a path below the root, or NULL when the path names no key or cannot be one. Lock held.
std::shared_ptr<RegistryNode> FindPathLocked(const RegistryTree& tree, LPCWSTR path);

// The node at `components` below `start`, created with every missing key on the way; `created`
// tells whether the last one was new. Lock held.
std::shared_ptr<RegistryNode> CreateNodeLocked(const std::shared_ptr<RegistryNode>& start,
                                               const std::vector<std::u16string>& components, bool* created);
// Writes a value whole; a value keeps the name it was first written with. Lock held.
void SetValueLocked(RegistryNode& node, const std::u16string& name, DWORD type, std::vector<BYTE> data);

// One key of a copy of part of the tree: its names from the copied key down (as first created),
// and its values in case-insensitive order of their names.
struct RegistryKeyCopy {
    std::vector<std::u16string> path;
    std::vector<RegistryValue> values;
    bool hasSubKeys = false;
};
// The key HKEY_LOCAL_MACHINE\path and every key below it, parents before their children and
// brothers in case-insensitive order, copied under one hold of the lock. Empty when there is no
// such key.
std::vector<RegistryKeyCopy> CopyRegistryKeys(LPCWSTR path);

// Marks a key and every key below it deleted, for the handles still open on them. Lock held.
void MarkDeletedLocked(RegistryNode& node);

}  // namespace ceplatform

// An open key handle.
struct RegistryKeyObject {
    std::shared_ptr<ceplatform::RegistryNode> node;
};
