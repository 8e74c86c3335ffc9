// The registry calls: open, create, query, set, delete and close keys of the in-memory
// HKEY_LOCAL_MACHINE tree. Every call takes the registry lock for its whole work, so a value is
// always read or written whole.
#include <cstring>

#include "registry_tree.h"

using namespace ceplatform;

namespace {

// The node behind a key handle, or an error code. Lock held.
LONG ResolveKeyLocked(RegistryTree& tree, HKEY key, std::shared_ptr<RegistryNode>* node) {
    // The predefined root is not an allocated handle and is not looked up in openKeys, so it has
    // to be handled before that check.
    if (key == HKEY_LOCAL_MACHINE) {
        *node = tree.root;
        return ERROR_SUCCESS;
    }
    // The pointer is looked up in openKeys before it is dereferenced: a handle already closed
    // points to freed memory.
    if (key == nullptr || tree.openKeys.count(key) == 0) {
        return ERROR_INVALID_HANDLE;
    }
    // The handle's shared_ptr keeps a removed node alive, so its deleted mark can still be read
    // here.
    if (key->node->deleted) {
        return ERROR_KEY_DELETED;
    }
    *node = key->node;
    return ERROR_SUCCESS;
}

// Each call allocates a new handle, even for a node that is already open. The set only records it;
// RegCloseKey frees it. Lock held.
HKEY OpenHandleLocked(RegistryTree& tree, const std::shared_ptr<RegistryNode>& node) {
    HKEY key = new RegistryKeyObject{node};
    tree.openKeys.insert(key);
    return key;
}

// A null name and an empty name both select the value stored under the empty name.
std::u16string_view ValueName(LPCWSTR valueName) {
    return valueName == nullptr ? std::u16string_view() : std::u16string_view(valueName);
}

}  // namespace

// The reserved and access arguments are ignored. *result is written only on success, and the
// caller then owns a handle to pass to RegCloseKey.
LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPath components;
    if (!SplitKeyPath(subKey, &components)) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> start;
    LONG status = ResolveKeyLocked(tree, key, &start);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::shared_ptr<RegistryNode> node = FindNodeLocked(start, components);
    if (node == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = OpenHandleLocked(tree, node);
    return ERROR_SUCCESS;
}

// Differs from RegOpenKeyEx in that missing keys are made instead of reported. Class, options,
// access and security arguments are ignored.
LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                    LPDWORD disposition) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyPath components;
    if (!SplitKeyPath(subKey, &components)) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node;
    LONG status = ResolveKeyLocked(tree, key, &node);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    bool created = false;
    // node goes in as the starting key and comes back as the key at the end of the path.
    node = CreateNodeLocked(node, components, &created);
    *result = OpenHandleLocked(tree, node);
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

// Without a data buffer the call reports the size only; a buffer that is too small gets
// ERROR_MORE_DATA with the size needed and is left as it was.
LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataLength) {
    // A buffer without a length gives no bound for the copy.
    if (data != nullptr && dataLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node;
    LONG status = ResolveKeyLocked(tree, key, &node);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    auto found = node->values.find(ValueName(valueName));
    if (found == node->values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const RegistryValue& value = found->second;
    const DWORD size = static_cast<DWORD>(value.data.size());
    // The type is stored before the size check, so a caller that gets ERROR_MORE_DATA has it as
    // well.
    if (type != nullptr) {
        *type = value.type;
    }
    // With a 10-byte value and *dataLength 4, the caller gets 10 back and can retry with a larger
    // buffer.
    if (data != nullptr && *dataLength < size) {
        *dataLength = size;
        return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which must not reach memcpy.
    if (data != nullptr && size != 0) {
        std::memcpy(data, value.data.data(), size);
    }
    if (dataLength != nullptr) {
        *dataLength = size;
    }
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataLength) {
    // Null data is accepted with length 0 and stores a value with no bytes.
    if (data == nullptr && dataLength != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> node;
    LONG status = ResolveKeyLocked(tree, key, &node);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    SetValueLocked(*node, ValueName(valueName), type, std::vector<BYTE>(data, data + dataLength));
    return ERROR_SUCCESS;
}

// Finds the parent through all components but the last, then removes the last from its children.
// Subkeys do not prevent this: the whole branch leaves the tree.
LONG RegDeleteKey(HKEY key, LPCWSTR subKey) {
    KeyPath components;
    if (!SplitKeyPath(subKey, &components) || components.empty()) {
        return ERROR_INVALID_PARAMETER;  // a key never deletes itself through an empty path
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    std::shared_ptr<RegistryNode> start;
    LONG status = ResolveKeyLocked(tree, key, &start);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const std::u16string_view last = components.back();
    components.pop_back();
    std::shared_ptr<RegistryNode> parent = FindNodeLocked(start, components);
    if (parent == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto child = parent->children.find(last);
    if (child == parent->children.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Marking comes first because erase invalidates child and may drop the last reference to the
    // node. Handles still open on it then get ERROR_KEY_DELETED from ResolveKeyLocked.
    MarkDeletedLocked(*child->second);
    parent->children.erase(child);
    NoteChangeLocked(*parent);
    return ERROR_SUCCESS;
}

// Does not go through ResolveKeyLocked, so a handle to a deleted key can still be closed.
LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return ERROR_SUCCESS;
    }
    RegistryTree& tree = Registry();
    std::lock_guard<std::mutex> held(tree.lock);
    // erase both checks the handle and retires it, so closing it a second time returns
    // ERROR_INVALID_HANDLE and does not reach the delete.
    if (key == nullptr || tree.openKeys.erase(key) == 0) {
        return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}
