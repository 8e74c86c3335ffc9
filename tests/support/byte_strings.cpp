/*
 * Makes byte vectors for the tests: HexBytes walks the text with one index, stepping over white
 * space and converting digits two at a time, and CountingBytes fills a run.
 */
#include "byte_strings.h"

#include <cctype>
#include <stdexcept>

std::vector<unsigned char> HexBytes(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        // Both digits must be adjacent: "3B 8" throws at position 3.
        const bool pair = at + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) &&
                          std::isxdigit(static_cast<unsigned char>(text[at + 1]));
        if (!pair) {
            throw std::invalid_argument("not a pair of hex digits at " + std::to_string(at) + " of \"" + text + "\"");
        }
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(at, 2), nullptr, 16)));
        at += 2;
    }
    return bytes;
}

std::vector<unsigned char> CountingBytes(size_t count, unsigned char first) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // The cast wraps: four bytes from FE are FE FF 00 01.
        bytes[i] = static_cast<unsigned char>(first + i);
    }
    return bytes;
}
