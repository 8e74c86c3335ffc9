// Byte strings as the tests write them: hex text for bytes with a meaning, a counting run for
// payloads whose content only has to come back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "3B 8F 80" or "3B8F80": pairs of hex digits, white space anywhere between pairs. Anything else
// is a fault in the test that wrote it and throws std::invalid_argument.
std::vector<unsigned char> HexBytes(const std::string& text);

// `count` bytes first, first + 1, ... (wrapping after FF).
std::vector<unsigned char> CountingBytes(size_t count, unsigned char first = 0);
