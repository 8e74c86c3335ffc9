// Wide console and file calls over the host's byte streams: WCHAR text is written and read as
// UTF-8. Compiled into the wide build of a host whose wchar_t differs from WCHAR.
#include "tchar_map.h"

#if defined(CARDPROBE_WIDE_CONSOLE)

#include <cstdarg>
#include <string>

namespace {

// Output is built as one UTF-8 string and handed to stdout in a single call, while input is
// decoded byte by byte from the stream, so both directions meet ordinary byte-oriented C calls.
// WideGets reads through WideGetc, which decodes through ReadUtf8. Text that cannot be converted
// becomes this character in either direction instead of ending the operation.
const char32_t REPLACEMENT = 0xFFFD;

void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

std::string ToUtf8(const WCHAR* text) {
    std::string out;
    for (const WCHAR* c = text; *c != 0; c++) {
        char32_t code = *c;
        // Looking at c[1] stays within the text, because *c is not null and c[1] is at worst the
        // terminator, which is no low surrogate.
        if (IsHighSurrogate(code) && IsLowSurrogate(c[1])) {
            // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000
            // + 0xF400 + 0x200 = 0x1F600. The extra c++ then skips the low half.
            code = 0x10000 + ((code - 0xD800) << 10) + (c[1] - 0xDC00);
            c++;
        } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
            code = REPLACEMENT;
        }
        AppendUtf8(&out, code);
    }
    return out;
}

// Reads one UTF-8 sequence whose first byte is `lead`; a malformed one gives the replacement.
char32_t ReadUtf8(int lead, FILE* stream) {
    int extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        return static_cast<char32_t>(lead);
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        code = lead & 0x07;
    } else {
        return REPLACEMENT;
    }
    for (int i = 0; i < extra; i++) {
        const int next = fgetc(stream);
        if (next == EOF || (next & 0xC0) != 0x80) {
            if (next != EOF) {
                // The byte that breaks a sequence may start the next character, so it goes back to
                // the stream. Without this, a line end after a cut-off sequence would be swallowed
                // and WideGets would run on into the next line.
                ungetc(next, stream);
            }
            return REPLACEMENT;
        }
        code = (code << 6) | static_cast<char32_t>(next & 0x3F);
    }
    // Four-byte sequences have room for 21 bits, up to 0x1FFFFF, which is more than Unicode
    // defines.
    return code <= 0x10FFFF ? code : REPLACEMENT;
}

// One conversion of a format: the directive as written (flags, width, precision, length, conversion).
struct Conversion {
    std::string directive;
    char type;
    // Together with `size`, this decides which argument type AppendConversion takes from the list.
    int longs;  // number of 'l'
    bool size;  // 'z'
};

// Reads the conversion that starts after a '%'; false for one that is cut short or not ASCII.
bool ReadConversion(const WCHAR** at, Conversion* conversion) {
    conversion->directive = "%";
    conversion->longs = 0;
    conversion->size = false;
    for (const WCHAR* c = *at; *c != 0; c++) {
        // Checked before the cast to char, which would otherwise turn a wide character into an
        // unrelated ASCII one.
        if (*c >= 0x80) {
            return false;
        }
        const char ascii = static_cast<char>(*c);
        conversion->directive.push_back(ascii);
        if (ascii == 'l') {
            conversion->longs++;
        } else if (ascii == 'z') {
            conversion->size = true;
        } else if (std::string("diuxXocsp%").find(ascii) != std::string::npos) {
            // `type` and the caller's position are set only here, so after a false return neither
            // may be relied on.
            conversion->type = ascii;
            *at = c + 1;
            return true;
        }
    }
    return false;
}

// The directive without its length letters, for formatting a value already widened.
std::string WithoutLength(const std::string& directive) {
    std::string plain;
    for (char c : directive) {
        if (c != 'l' && c != 'h' && c != 'z') {
            plain.push_back(c);
        }
    }
    return plain;
}

template <typename Value>
void AppendFormatted(std::string* out, const std::string& directive, Value value) {
    char piece[512];
    const int written = snprintf(piece, sizeof piece, directive.c_str(), value);
    if (written > 0) {
        // snprintf returns the length the full text would have had, not what it stored. For a
        // result of 600 bytes, only the 511 that fit in `piece` are appended.
        out->append(piece, static_cast<size_t>(written) < sizeof piece ? static_cast<size_t>(written) : sizeof piece - 1);
    }
}

// The list is passed by pointer so that each va_arg moves the caller's list on to the next
// conversion's argument. The type taken must match the one passed, or the arguments after it are
// misread too.
void AppendConversion(std::string* out, const Conversion& conversion, va_list* arguments) {
    const std::string plain = WithoutLength(conversion.directive);
    // Integers are widened to 64 bits, so one length serves them all: "%08lx" becomes "%08x" and
    // then "%08llx".
    const std::string integer = plain.substr(0, plain.size() - 1) + "ll" + conversion.type;
    switch (conversion.type) {
    case '%':
        out->push_back('%');
        return;
    case 'c':
        AppendUtf8(out, static_cast<char32_t>(va_arg(*arguments, int)));
        return;
    case 'p':
        AppendFormatted(out, plain, va_arg(*arguments, void*));
        return;
    case 's':
        if (conversion.longs > 0) {
            const WCHAR* text = va_arg(*arguments, const WCHAR*);
            // The temporary string from ToUtf8 lives until the end of this statement, long enough
            // for the call. Width and precision count UTF-8 bytes here, not characters.
            AppendFormatted(out, plain, text != nullptr ? ToUtf8(text).c_str() : "(null)");
        } else {
            const char* text = va_arg(*arguments, const char*);
            AppendFormatted(out, plain, text != nullptr ? text : "(null)");
        }
        return;
    case 'd':
    case 'i':
        if (conversion.longs >= 2) {
            AppendFormatted(out, integer, va_arg(*arguments, long long));
        } else if (conversion.longs == 1 || conversion.size) {
            AppendFormatted(out, integer, static_cast<long long>(va_arg(*arguments, long)));
        } else {
            AppendFormatted(out, integer, static_cast<long long>(va_arg(*arguments, int)));
        }
        return;
    // Handles u, x, X and o, which take unsigned arguments.
    default:
        if (conversion.longs >= 2) {
            AppendFormatted(out, integer, va_arg(*arguments, unsigned long long));
        } else if (conversion.longs == 1 || conversion.size) {
            AppendFormatted(out, integer, static_cast<unsigned long long>(va_arg(*arguments, unsigned long)));
        } else {
            AppendFormatted(out, integer, static_cast<unsigned long long>(va_arg(*arguments, unsigned)));
        }
        return;
    }
}

}  // namespace

int WidePrintf(const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string out;
    bool wellFormed = true;
    for (const WCHAR* c = format; *c != 0 && wellFormed;) {
        if (*c != u'%') {
            const WCHAR single[] = {*c, 0};
            out += ToUtf8(single);
            c++;
            continue;
        }
        c++;
        Conversion conversion;
        wellFormed = ReadConversion(&c, &conversion);
        if (wellFormed) {
            AppendConversion(&out, conversion, &arguments);
        }
    }
    va_end(arguments);
    // Nothing is written before the whole format has been read, so a malformed conversion prints
    // no partial text.
    if (!wellFormed || fputs(out.c_str(), stdout) == EOF) {
        return -1;
    }
    return static_cast<int>(out.size());
}

int WideGetc(FILE* stream) {
    const int lead = fgetc(stream);
    if (lead == EOF) {
        return WIDE_EOF;
    }
    // Input that ends inside a sequence still gives a replacement character; the end is reported
    // by the next call.
    const char32_t code = ReadUtf8(lead, stream);
    // A WCHAR holds 16 bits, so a character beyond 0xFFFF is replaced rather than split into two
    // surrogates.
    return code < 0x10000 ? static_cast<int>(code) : static_cast<int>(REPLACEMENT);
}

WCHAR* WideGets(WCHAR* line, int size, FILE* stream) {
    if (size <= 0) {
        return nullptr;
    }
    int stored = 0;
    // One element is kept back for the terminator. A longer line is left in the stream for the
    // next read, and the missing line end tells the caller that it was cut.
    while (stored < size - 1) {
        const int c = WideGetc(stream);
        if (c == WIDE_EOF) {
            break;
        }
        line[stored++] = static_cast<WCHAR>(c);
        if (c == u'\n') {
            break;
        }
    }
    line[stored] = 0;
    // A last line without a line end is still returned; null means that no character was stored.
    return stored == 0 ? nullptr : line;
}

FILE* WideOpen(const WCHAR* path, const WCHAR* mode) {
    return fopen(ToUtf8(path).c_str(), ToUtf8(mode).c_str());
}

size_t WideLength(const WCHAR* text) {
    // Counts 16-bit units, so a surrogate pair counts as two.
    return std::char_traits<WCHAR>::length(text);
}

const WCHAR* WideFind(const WCHAR* text, WCHAR c) {
    for (;; text++) {
        // Compared before the end test, so a search for the null character finds the terminator,
        // as strchr does.
        if (*text == c) {
            return text;
        }
        if (*text == 0) {
            return nullptr;
        }
    }
}

long WideToLong(const WCHAR* text, WCHAR** end, int base) {
    std::string ascii;
    // Stopping at the first non-ASCII character keeps one byte per WCHAR, so an offset in `ascii`
    // is also an offset in `text`. For "12\n" strtol stops at offset 2, and `end` points at the
    // line end. Without a number the offset is 0 and `end` equals `text`, which is what ReadIndex
    // tests.
    for (const WCHAR* c = text; *c != 0 && *c < 0x80; c++) {
        ascii.push_back(static_cast<char>(*c));
    }
    char* asciiEnd = nullptr;
    const long value = strtol(ascii.c_str(), &asciiEnd, base);
    if (end != nullptr) {
        *end = const_cast<WCHAR*>(text + (asciiEnd - ascii.c_str()));
    }
    return value;
}

#endif
