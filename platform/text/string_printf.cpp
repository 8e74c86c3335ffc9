// Bounded wide-text formatting (StringCchPrintfW): %s, %c, %d, %u, %x, %X and %%, each with an
// optional '0' flag and width. The output is always terminated; what does not fit is cut.
// The text goes straight into the caller's buffer: no heap.
#include <cstdarg>
#include <cstdint>

#include "strsafe.h"

namespace {

constexpr size_t kMaxCapacity = 2147483647u;  // the largest count a strsafe call accepts
constexpr unsigned kMaxWidth = 1024;          // wider fields are refused as malformed
constexpr char16_t kNullText[] = u"(null)";
constexpr size_t kMaxDigits = 11;  // a sign and the ten digits of the largest 32-bit value

// The caller's buffer: characters beyond its room (less the terminator) are counted, not kept.
class Output {
public:
    Output(LPWSTR destination, size_t capacity) : destination_(destination), room_(capacity - 1) {}
    void Put(char16_t c) {
        if (length_ < room_) {
            destination_[length_] = c;
        }
        ++length_;
    }
    void Repeat(char16_t c, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            Put(c);
        }
    }
    bool Fits() const { return length_ <= room_; }
    void Terminate() { destination_[Fits() ? length_ : room_] = 0; }

private:
    LPWSTR destination_;
    size_t room_;
    size_t length_ = 0;
};

// The digits of `value` at the end of `digits`; returns where they begin.
char16_t* Digits(uint32_t value, unsigned base, bool upper, char16_t* end) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char16_t* first = end;
    do {
        *--first = static_cast<char16_t>(digitSet[value % base]);
        value /= base;
    } while (value != 0);
    return first;
}

size_t TextLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// Writes `field` right-aligned in `width`: blanks before it, or zeros after its sign.
void PutField(Output* out, const char16_t* field, size_t length, unsigned width, bool zeroPad) {
    const size_t missing = length < width ? width - length : 0;
    if (zeroPad && length > 0 && field[0] == u'-') {
        out->Put(u'-');
        ++field;
        --length;
        out->Repeat(u'0', missing);
    } else {
        out->Repeat(zeroPad ? u'0' : u' ', missing);
    }
    for (size_t i = 0; i < length; ++i) {
        out->Put(field[i]);
    }
}

// Formats one conversion; false for one this formatter does not know.
bool Convert(char16_t conversion, va_list* arguments, unsigned width, bool zeroPad, Output* out) {
    char16_t digits[kMaxDigits];
    char16_t* const end = digits + kMaxDigits;
    switch (conversion) {
        case u's': {
            const WCHAR* text = va_arg(*arguments, const WCHAR*);
            if (text == nullptr) {
                text = kNullText;
            }
            PutField(out, text, TextLength(text), width, false);
            return true;
        }
        case u'c': {
            const char16_t c = static_cast<char16_t>(va_arg(*arguments, int));
            PutField(out, &c, 1, width, false);
            return true;
        }
        case u'd': {
            const int value = va_arg(*arguments, int);
            const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            char16_t* first = Digits(magnitude, 10, false, end);
            if (value < 0) {
                *--first = u'-';
            }
            PutField(out, first, static_cast<size_t>(end - first), width, zeroPad);
            return true;
        }
        case u'u':
        case u'x':
        case u'X': {
            const unsigned base = conversion == u'u' ? 10 : 16;
            char16_t* first = Digits(va_arg(*arguments, unsigned), base, conversion == u'X', end);
            PutField(out, first, static_cast<size_t>(end - first), width, zeroPad);
            return true;
        }
        default:
            return false;
    }
}

// Formats everything into `out`; false at the first malformed conversion.
bool Format(LPCWSTR format, va_list* arguments, Output* out) {
    for (const WCHAR* c = format; *c != 0; ++c) {
        if (*c != u'%') {
            out->Put(*c);
            continue;
        }
        ++c;
        if (*c == u'%') {
            out->Put(u'%');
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
        if (!Convert(*c, arguments, width, zeroPad, out)) {
            return false;
        }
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
    Output out(destination, capacity);
    va_list arguments;
    va_start(arguments, format);
    const bool wellFormed = Format(format, &arguments, &out);
    va_end(arguments);
    if (!wellFormed) {
        destination[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    out.Terminate();
    return out.Fits() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}
