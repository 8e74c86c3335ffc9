#include "byte_strings.h"

#include <cctype>
#include <stdexcept>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::vector<unsigned char> HexBytes(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        const int high = HexDigit(text[at]);
        const int low = at + 1 < text.size() ? HexDigit(text[at + 1]) : -1;
        if (high < 0 || low < 0) {
            throw std::invalid_argument("not a pair of hex digits at " + std::to_string(at) + " of \"" + text + "\"");
        }
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
        at += 2;
    }
    return bytes;
}

std::vector<unsigned char> CountingBytes(size_t count, unsigned char first) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(first + i);
    }
    return bytes;
}
