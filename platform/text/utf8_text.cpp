// Conversion between UTF-8 and UTF-16.
#include "utf8_text.h"

#include <cstdint>

namespace ceplatform {
namespace {

bool IsSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The number of continuation bytes that follow a lead byte and the bits the lead holds; false
// for a byte that cannot start a character.
bool LeadByte(unsigned char lead, int* following, uint32_t* bits) {
    if (lead < 0x80) {
        *following = 0;
        *bits = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        *following = 1;
        *bits = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        *following = 2;
        *bits = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        *following = 3;
        *bits = lead & 0x07;
    } else {
        // Left over are 0x80 to 0xBF, which only continue a character, and 0xF8 and above.
        return false;
    }
    return true;
}

void AppendWide(uint32_t c, std::u16string* wide) {
    if (c < 0x10000) {
        wide->push_back(static_cast<char16_t>(c));
        return;
    }
    // For U+1F600 the remainder is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    c -= 0x10000;
    wide->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    wide->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// The lead byte carries the topmost bits and each later byte six more: U+20AC becomes E2 82 AC.
// The caller has already ruled out surrogates.
void AppendUtf8(uint32_t c, std::string* text) {
    if (c < 0x80) {
        text->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text->push_back(static_cast<char>(0xC0 | (c >> 6)));
        text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text->push_back(static_cast<char>(0xE0 | (c >> 12)));
        text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text->push_back(static_cast<char>(0xF0 | (c >> 18)));
        text->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool Utf8ToWide(const std::string& text, std::u16string* wide) {
    // Indexed by the number of continuation bytes: the least value that needs that many.
    static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    wide->clear();
    for (size_t i = 0; i < text.size();) {
        int following = 0;
        uint32_t c = 0;
        // The lead byte counts among those remaining, so a lead needing one more byte fails when
        // it is the last. This keeps the loop below inside the text.
        if (!LeadByte(static_cast<unsigned char>(text[i]), &following, &c) || text.size() - i <= size_t(following)) {
            return false;
        }
        for (int k = 1; k <= following; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 gives the surrogate
        // 0xD800, and F4 90 80 80 gives 0x110000. On failure `wide` keeps the characters converted
        // so far.
        if (c < smallest[following] || c > 0x10FFFF || IsSurrogate(c)) {
            return false;
        }
        AppendWide(c, wide);
        i += following + 1;
    }
    return true;
}

bool WideToUtf8(const std::u16string& wide, std::string* text) {
    text->clear();
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t c = wide[i];
        // A high surrogate counts only with a low one right after it; a high one at the end or a
        // low one by itself falls to the refusal below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            // Undoes the split in AppendWide: 0xD83D and 0xDE00 give 0x1F600 again.
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (IsSurrogate(c)) {
            return false;
        }
        AppendUtf8(c, text);
    }
    return true;
}

}  // namespace ceplatform
