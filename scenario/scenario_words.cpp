// Cutting scenario lines into words and reading their values.
#include "scenario_words.h"

namespace {

// Cuts a scenario line into words and turns words into checked values. SplitScenarioLine comes
// first; the other functions take one word each and keep no state. The parsers answer nullopt for
// a word that does not fit and leave the message to the caller.
constexpr char kComment = '#';
constexpr size_t kMaxName = 32;
constexpr char kHexPrefix[] = "0x";

bool IsBlank(char c) {
    // '\r' counts, so lines with CRLF endings leave no stray character; '\n' does not, so lines
    // must come without it.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (IsDigit(c)) {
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

std::vector<std::string> SplitScenarioLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        // Ends the line even inside a word: "a#b" gives "a". There is no quoting.
        if (c == kComment) {
            break;
        }
        if (IsBlank(c)) {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            continue;
        }
        word.push_back(c);
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

bool IsScenarioName(const std::string& word) {
    if (word.empty() || word.size() > kMaxName || !IsLetter(word[0])) {
        return false;
    }
    for (char c : word) {
        if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::optional<uint32_t> ParseScenarioNumber(const std::string& word, uint32_t max) {
    // Only a lower-case "0x" counts; "0X10" is read as decimal and fails at the 'X'.
    const bool hex = word.compare(0, 2, kHexPrefix) == 0;
    const size_t start = hex ? 2 : 0;
    const uint32_t base = hex ? 16 : 10;
    // Catches the empty word and a bare "0x".
    if (word.size() == start) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = start; i < word.size(); i++) {
        const int digit = hex ? HexValue(word[i]) : (IsDigit(word[i]) ? word[i] - '0' : -1);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * base + static_cast<uint64_t>(digit);
        // Checked at each digit, so value stays within 32 bits before the next step and the 64-bit
        // product cannot overflow. With max 255, "256" goes 2, 25, 256 and is refused.
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

std::optional<std::vector<BYTE>> ParseScenarioHex(const std::string& word) {
    // An empty word passes and gives an empty vector, not nullopt.
    if (word.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<BYTE> bytes;
    for (size_t i = 0; i < word.size(); i += 2) {
        const int high = HexValue(word[i]);
        const int low = HexValue(word[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<BYTE>(high << 4 | low));
    }
    return bytes;
}

ScenarioOption SplitScenarioOption(const std::string& word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
        return {word, std::nullopt};
    }
    // Cut at the first '=': "a=b=c" gives "a" and "b=c". "a=" carries an empty value, which
    // differs from none.
    return {word.substr(0, equals), word.substr(equals + 1)};
}

std::string Quoted(const std::string& word) {
    return "'" + word + "'";
}

std::optional<usb_passthrough::UsbId> ParseScenarioUsbId(const std::string& word) {
    constexpr size_t kDigits = 4;
    if (word.size() != 2 * kDigits + 1 || word[kDigits] != ':') {
        return std::nullopt;
    }
    uint32_t values[2] = {0, 0};
    for (size_t part = 0; part < 2; ++part) {
        for (size_t i = 0; i < kDigits; ++i) {
            // Skips the colon: part 0 reads characters 0 to 3, part 1 reads 5 to 8. Four digits
            // reach at most 0xFFFF, so the casts below lose nothing.
            const int digit = HexValue(word[part * (kDigits + 1) + i]);
            if (digit < 0) {
                return std::nullopt;
            }
            values[part] = values[part] * 16 + static_cast<uint32_t>(digit);
        }
    }
    return usb_passthrough::UsbId{static_cast<uint16_t>(values[0]), static_cast<uint16_t>(values[1])};
}
