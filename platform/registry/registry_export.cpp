// Writing keys of the registry as a registry file, in the form Platform Builder merges into an OS
// image and regedit writes: strings and numbers readable, everything else as hex bytes wrapped
// below 80 columns.
#include <cstdio>

#include "../text/utf8_text.h"
#include "registry_file.h"
#include "registry_tree.h"

using namespace ceplatform;

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr size_t kHexLineWidth = 76;

std::string QuotedText(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

// A REG_SZ that a quoted string gives back byte for byte: whole UTF-16 characters, one
// terminator at the end and none before, nothing that would break the line.
bool AsQuotedText(const RegistryValue& value, std::string* text) {
    const std::vector<BYTE>& data = value.data;
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    std::u16string wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    if (wide.back() != 0) {
        return false;
    }
    wide.pop_back();
    for (char16_t c : wide) {
        if (c < 0x20) {
            return false;
        }
    }
    return WideToUtf8(wide, text);
}

// Appends the full lines of the hex bytes to `out` and returns the last one, not yet ended.
std::string HexBytes(std::string line, const std::vector<BYTE>& data, std::string* out) {
    for (size_t i = 0; i < data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        line += byte;
        if (i + 1 < data.size()) {
            line += ",";
            if (line.size() > kHexLineWidth) {
                *out += line + "\\" + kLineEnd;
                line = "  ";
            }
        }
    }
    return line;
}

std::string ValueLine(const RegistryValue& value) {
    std::string name;
    if (value.name.empty()) {
        name = "@";
    } else {
        WideToUtf8(value.name, &name);
        name = QuotedText(name);
    }
    std::string text;
    if (AsQuotedText(value, &text)) {
        return name + "=" + QuotedText(text) + kLineEnd;
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char number[16];
        std::snprintf(number, sizeof number, "dword:%08x",
                      value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (unsigned(value.data[3]) << 24));
        return name + "=" + number + kLineEnd;
    }
    char type[16] = "hex:";
    if (value.type != REG_BINARY) {
        std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(value.type));
    }
    std::string out;
    const std::string lastLine = HexBytes(name + "=" + type, value.data, &out);
    return out + lastLine + kLineEnd;
}

std::string KeyLine(const std::u16string& base, const std::vector<std::u16string>& path) {
    std::u16string wide = u"HKEY_LOCAL_MACHINE";
    if (!base.empty()) {
        wide += u"\\" + base;
    }
    for (const std::u16string& component : path) {
        wide += u"\\" + component;
    }
    std::string text;
    WideToUtf8(wide, &text);
    return "[" + text + "]" + kLineEnd;
}

}  // namespace

namespace registry_file {

std::string ExportRegistryKeys(LPCWSTR path) {
    KeyPath components;
    if (!SplitKeyPath(path, &components)) {
        return std::string();
    }
    std::u16string base;
    for (std::u16string_view component : components) {
        base += (base.empty() ? u"" : u"\\") + std::u16string(component);
    }
    std::string text;
    for (const RegistryKeyCopy& key : CopyRegistryKeys(path)) {
        // A key with subkeys is implied by them; HKEY_LOCAL_MACHINE itself always exists.
        if (key.values.empty() && (key.hasSubKeys || (base.empty() && key.path.empty()))) {
            continue;
        }
        text += (text.empty() ? std::string("REGEDIT4") + kLineEnd : std::string()) + kLineEnd;
        text += KeyLine(base, key.path);
        for (const RegistryValue& value : key.values) {
            text += ValueLine(value);
        }
    }
    return text;
}

}  // namespace registry_file
