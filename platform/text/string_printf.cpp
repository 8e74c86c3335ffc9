// Bounded wide-text formatting (StringCchPrintfW): %s, %c, %d, %u, %x, %X and %%, each with an
// optional '0' flag and width. The output is always terminated; what does not fit is cut.
#include <algorithm>
#include <cstdarg>
#include <string>

#include "strsafe.h"

namespace {

constexpr size_t kMaxCapacity = 2147483647u;  // the largest count a strsafe call accepts
constexpr unsigned kMaxWidth = 1024;          // wider fields are refused as malformed
constexpr char16_t kNullText[] = u"(null)";

std::u16string Digits(uint32_t value, unsigned base, bool upper) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(digitSet[value % base]));
        value /= base;
    } while (value != 0);
    return digits;
}

void Pad(std::u16string* field, unsigned width, bool zeroPad) {
    if (field->size() >= width) {
        return;
    }
    const size_t missing = width - field->size();
    const bool negative = !field->empty() && (*field)[0] == u'-';
    if (zeroPad && negative) {
        field->insert(1, missing, u'0');
    } else {
        field->insert(0, missing, zeroPad ? u'0' : u' ');
    }
}

// Formats one conversion into `field`; false for one this formatter does not know.
bool Convert(char16_t conversion, va_list* arguments, std::u16string* field) {
    switch (conversion) {
        case u's': {
            const WCHAR* text = va_arg(*arguments, const WCHAR*);
            *field = text != nullptr ? text : kNullText;
            return true;
        }
        case u'c':
            *field = std::u16string(1, static_cast<char16_t>(va_arg(*arguments, int)));
            return true;
        case u'd': {
            const int value = va_arg(*arguments, int);
            const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            *field = (value < 0 ? u"-" : u"") + Digits(magnitude, 10, false);
            return true;
        }
        case u'u':
            *field = Digits(va_arg(*arguments, unsigned), 10, false);
            return true;
        case u'x':
        case u'X':
            *field = Digits(va_arg(*arguments, unsigned), 16, conversion == u'X');
            return true;
        default:
            return false;
    }
}

// Formats everything into `out`; false at the first malformed conversion.
bool Format(LPCWSTR format, va_list* arguments, std::u16string* out) {
    std::u16string field;  // one conversion's text; its storage serves every conversion
    for (const WCHAR* c = format; *c != 0; ++c) {
        if (*c != u'%') {
            out->push_back(*c);
            continue;
        }
        ++c;
        if (*c == u'%') {
            out->push_back(u'%');
            continue;
        }
        const bool zeroPad = *c == u'0';
        if (zeroPad) {
            ++c;
        }
        unsigned width = 0;
        for (; *c >= u'0' && *c <= u'9'; ++c) {
            width = width * 10 + static_cast<unsigned>(*c - u'0');
            if (width > kMaxWidth) {
                return false;
            }
        }
        if (!Convert(*c, arguments, &field)) {
            return false;
        }
        Pad(&field, width, zeroPad && *c != u's' && *c != u'c');
        *out += field;
    }
    return true;
}

}  // namespace

HRESULT StringCchPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, ...) {
    if (destination == nullptr || capacity == 0 || capacity > kMaxCapacity) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    destination[0] = 0;
    if (format == nullptr) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // Room for the usual text at once; it grows only for text longer than that.
    constexpr size_t kUsualLength = 128;
    std::u16string text;
    text.reserve(std::min(capacity, kUsualLength));
    va_list arguments;
    va_start(arguments, format);
    const bool wellFormed = Format(format, &arguments, &text);
    va_end(arguments);
    if (!wellFormed) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const bool fits = text.size() < capacity;
    const size_t kept = fits ? text.size() : capacity - 1;
    text.copy(destination, kept);
    destination[kept] = 0;
    return fits ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}
