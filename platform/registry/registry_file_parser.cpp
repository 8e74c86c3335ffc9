// Reading a registry file (REGEDIT4, as Platform Builder merges it into an image) into keys and
// values. The first fault ends the reading with a message that names its line.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../text/utf8_text.h"
#include "registry_file.h"

using namespace registry_file;

namespace {

// Turns registry text into a list of keys with typed values, each value held as the raw bytes the
// registry would store. The text is split into physical lines first; a loop then takes one line at
// a time and hands it to the key or value reader. Those readers share one cursor into the current
// text, and a value that continues pulls further lines into that text. Each reader returns a fault
// message, empty for success, and the first fault stops everything. A caller gets either all the
// keys or one message, not a partial list.
constexpr char kRootKey[] = "HKEY_LOCAL_MACHINE";
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxFileBytes = 1u << 20;
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Compares a prefix only, so callers that need the whole word also check the length. `at` must not
// exceed text.size(), or the subtraction wraps around.
bool StartsWithNoCase(const std::string& text, size_t at, const char* word) {
    const size_t length = std::strlen(word);
    if (text.size() - at < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F can
// have.
bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// 1 to `maxDigits` hexadecimal digits, all of `text`.
bool ParseHexNumber(const std::string& text, size_t maxDigits, DWORD* value) {
    // The digits are checked first because strtoul would also take signs, blanks and "0x". With at
    // most 8 digits the result fits a DWORD.
    if (text.empty() || text.size() > maxDigits || !std::all_of(text.begin(), text.end(), IsHexDigit)) {
        return false;
    }
    *value = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// The first line of a file regedit wrote; Platform Builder's files may leave it out.
bool IsHeader(const std::string& line) {
    return line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
}

// Low byte first, then a two-byte terminator: "AB" becomes 41 00 42 00 00 00. An empty string
// still gives the two zero bytes.
void AppendWideBytes(const std::u16string& text, std::vector<BYTE>* data) {
    for (char16_t c : text) {
        data->push_back(static_cast<BYTE>(c & 0xFF));
        data->push_back(static_cast<BYTE>(c >> 8));
    }
    data->push_back(0);
    data->push_back(0);
}

// Used once per text: construct it, call Parse, then take Keys on success or Message on failure.
class Parser {
public:
    Parser(const std::string& text, std::string fileName);
    bool Parse();
    std::vector<FileKey>& Keys() { return keys_; }
    const std::string& Message() const { return message_; }

private:
    // The Parse... methods below return the fault as text, or an empty string when the input was
    // accepted. They read from at_ and leave it after what they consumed.
    std::string ParseLine();
    std::string ParseKey(const std::string& line);
    std::string ParseValue(const std::string& line);
    std::string ParseData(FileValue* value);
    std::string ParseString(std::u16string* text);
    std::string ParseHexList(std::vector<BYTE>* data);
    std::string ParseStringList(std::vector<BYTE>* data);
    std::string ParseLineEnd(const char* what);
    void SkipBlanks();
    bool ContinueOnNextLine();
    bool AtEnd() const { return at_ >= current_.size(); }

    std::vector<std::string> lines_;
    std::string fileName_;
    size_t next_ = 0;      // index of the next physical line
    int lineNumber_ = 0;   // of the line being read (a continued value: where it began)
    std::string current_;  // the text being read, continuations appended
    size_t at_ = 0;        // position in current_
    // Keys in file order. Values are added to the last one, and a key that appears twice in the
    // file has two entries.
    std::vector<FileKey> keys_;
    std::string message_;
};

Parser::Parser(const std::string& text, std::string fileName) : fileName_(std::move(fileName)) {
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        // getline splits at '\n' only, so the '\r' of a CRLF file is removed here. Left in place,
        // it would hide a '\' at the end of a line and stop the header from matching.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines_.push_back(line);
    }
    // The byte order mark would otherwise be taken for the first character of the header or key.
    if (!lines_.empty() && lines_[0].compare(0, 3, kUtf8Mark) == 0) {
        lines_[0].erase(0, 3);
    }
}

bool Parser::Parse() {
    bool first = true;
    while (next_ < lines_.size()) {
        // next_ moves past the line before it is parsed, so it already points to the line a
        // continuation would take. The line number counts from 1.
        lineNumber_ = static_cast<int>(++next_);
        current_ = lines_[next_ - 1];
        at_ = 0;
        SkipBlanks();
        if (AtEnd() || current_[at_] == ';') {
            continue;
        }
        // Blank and comment lines do not clear `first`, so they may stand before the header. A
        // header line after any other content goes to ParseLine and is a fault.
        const bool header = first && IsHeader(current_.substr(at_));
        first = false;
        const std::string fault = header ? std::string() : ParseLine();
        if (!fault.empty()) {
            message_ = fileName_ + ":" + std::to_string(lineNumber_) + ": " + fault;
            return false;
        }
    }
    return true;
}

std::string Parser::ParseLine() {
    std::u16string wide;
    // The converted text is not used; the call only checks the encoding. Lines added later by a
    // continuation do not pass through here.
    if (!ceplatform::Utf8ToWide(current_, &wide)) {
        return "the line is not UTF-8 text (a registry file is REGEDIT4 text)";
    }
    const char first = current_[at_];
    if (first == '[') {
        return ParseKey(current_);
    }
    if (first == '"' || first == '@') {
        // ParseValue relies on this check when it adds to keys_.back().
        if (keys_.empty()) {
            return "a value before the first [key]";
        }
        return ParseValue(current_);
    }
    if (first == '#') {
        return "a preprocessor line: merge the file with Platform Builder's tools first";
    }
    return "expected a [key], a \"name\"=value or @=value line";
}

std::string Parser::ParseKey(const std::string& line) {
    const size_t close = line.find(']', at_);
    if (close == std::string::npos) {
        return "unterminated key: no ']'";
    }
    const std::string name = line.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    const std::string fault = ParseLineEnd("key");
    if (!fault.empty()) {
        return fault;
    }
    if (!name.empty() && name[0] == '-') {
        return "deleting a key ('[-...]') is not supported";
    }
    // Without a '\' slash is npos, and substr then takes the whole name as the root.
    const size_t slash = name.find('\\');
    const std::string root = name.substr(0, slash);
    // Equal length plus a matching prefix means equality without regard to case, so
    // "HKEY_LOCAL_MACHINE2" is refused.
    if (root.size() != std::strlen(kRootKey) || !StartsWithNoCase(root, 0, kRootKey)) {
        return "key " + Quoted(name) + " is outside HKEY_LOCAL_MACHINE";
    }
    FileKey key{{}, lineNumber_, {}};
    if (slash != std::string::npos) {
        std::istringstream components(name.substr(slash + 1));
        std::string component;
        while (std::getline(components, component, '\\')) {
            std::u16string wide;
            // The result can be ignored: ParseLine has checked the whole line, and cutting UTF-8
            // at an ASCII '\' leaves valid pieces.
            ceplatform::Utf8ToWide(component, &wide);
            if (wide.empty()) {
                return "key " + Quoted(name) + " has an empty name between '\\'";
            }
            if (std::any_of(wide.begin(), wide.end(), [](char16_t c) { return c < u' '; })) {
                return "key " + Quoted(name) + " has a control character in a name";
            }
            // The length is counted in UTF-16 units, not in UTF-8 bytes.
            if (wide.size() > kMaxKeyNameLength) {
                return "key " + Quoted(name) + " has a name longer than 255 characters";
            }
            key.path.push_back(wide);
        }
        // getline yields no empty piece after a final '\', so "HKEY_LOCAL_MACHINE\Software\" would
        // otherwise pass as "Software".
        if (name.back() == '\\') {
            return "key " + Quoted(name) + " ends in '\\'";
        }
    }
    // Added only after every check, so the list never holds a key that was refused.
    keys_.push_back(std::move(key));
    return std::string();
}

// `line` is current_ itself, so a continuation changes it too; it is read only before the data is
// parsed.
std::string Parser::ParseValue(const std::string& line) {
    FileValue value{std::u16string(), REG_NONE, {}};
    if (line[at_] == '@') {
        ++at_;
    } else {
        const std::string fault = ParseString(&value.name);
        if (!fault.empty()) {
            return fault;
        }
    }
    SkipBlanks();
    if (AtEnd() || current_[at_] != '=') {
        return "expected '=' after the value name";
    }
    ++at_;
    SkipBlanks();
    std::string fault = ParseData(&value);
    if (fault.empty()) {
        fault = ParseLineEnd("value");
    }
    // A value joins its key only when its data and the rest of the line were both accepted. A
    // half-filled value is dropped with the fault.
    if (fault.empty()) {
        keys_.back().values.push_back(std::move(value));
    }
    return fault;
}

// Chooses the format from the first character or from the word before ':', then fills in type and
// bytes. Text after the data is left for ParseLineEnd, except in a hex list, which checks its own
// end.
std::string Parser::ParseData(FileValue* value) {
    if (AtEnd()) {
        return "the value has no data";
    }
    if (current_[at_] == '"') {
        std::u16string text;
        const std::string fault = ParseString(&text);
        value->type = REG_SZ;
        AppendWideBytes(text, &value->data);
        return fault;
    }
    if (current_[at_] == '-') {
        return "deleting a value ('=-') is not supported";
    }
    const size_t colon = current_.find(':', at_);
    if (colon == std::string::npos) {
        return "expected a string or a type: dword:, hex:, hex(n):, multi_sz:";
    }
    const std::string type = current_.substr(at_, colon - at_);
    at_ = colon + 1;
    // The size test makes the prefix match exact, so "dwordx:" does not count as a dword.
    if (StartsWithNoCase(type, 0, "dword") && type.size() == 5) {
        SkipBlanks();
        const size_t start = at_;
        while (!AtEnd() && IsHexDigit(current_[at_])) {
            ++at_;
        }
        DWORD number = 0;
        // No digits and more than 8 digits both fail here. The scan stops at the first other
        // character, which ParseLineEnd then judges.
        if (!ParseHexNumber(current_.substr(start, at_ - start), 8, &number)) {
            return "dword: needs 1 to 8 hexadecimal digits";
        }
        value->type = REG_DWORD;
        // Stored low byte first: "dword:1F" gives 1F 00 00 00.
        value->data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                       static_cast<BYTE>(number >> 24)};
        return std::string();
    }
    if (StartsWithNoCase(type, 0, "multi_sz") && type.size() == 8) {
        value->type = REG_MULTI_SZ;
        return ParseStringList(&value->data);
    }
    if (StartsWithNoCase(type, 0, "hex") && type.size() == 3) {
        value->type = REG_BINARY;
        return ParseHexList(&value->data);
    }
    // The number in brackets is hexadecimal: "hex(7)" has length 6, so one character from position
    // 4 is read, and "hex(10)" means type 16. "hex()" leaves no digits and ends as an unknown
    // type.
    if (StartsWithNoCase(type, 0, "hex(") && type.back() == ')' &&
        ParseHexNumber(type.substr(4, type.size() - 5), 8, &value->type)) {
        std::string fault = ParseHexList(&value->data);
        const bool text = value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ;
        // Only the three text types need an even byte count; other types may have any length.
        if (fault.empty() && text && value->data.size() % 2 != 0) {
            fault = "text of type hex(" + std::to_string(value->type) + ") needs whole UTF-16 characters (an even number of bytes)";
        }
        return fault;
    }
    return "unknown value type " + Quoted(type);
}

// A quoted string at at_; \\ and \" are its escapes.
std::string Parser::ParseString(std::u16string* text) {
    std::string bytes;
    // Starts on the opening quote and skips it. Scanning byte by byte works for UTF-8 because the
    // bytes of a multi-byte character are never equal to '"' or '\'.
    for (++at_; !AtEnd(); ++at_) {
        const char c = current_[at_];
        if (c == '"') {
            ++at_;
            if (!ceplatform::Utf8ToWide(bytes, text)) {
                return "a string that is not UTF-8 text";
            }
            return std::string();
        }
        if (c == '\\') {
            // A '\' at the end of the line does not continue a string; it leaves the string
            // unterminated.
            if (at_ + 1 >= current_.size()) {
                break;
            }
            const char escaped = current_[++at_];
            if (escaped != '\\' && escaped != '"') {
                return "bad escape " + Quoted(std::string("\\") + escaped) + " in a string (only \\\\ and \\\")";
            }
            bytes.push_back(escaped);
            continue;
        }
        bytes.push_back(c);
    }
    return "unterminated string: no closing '\"'";
}

// "xx,xx,..." possibly continued over lines; an empty list is no bytes.
std::string Parser::ParseHexList(std::vector<BYTE>* data) {
    // True just after a ',', when another byte has to follow. A '\' between lines does not change
    // it, so "01,\" followed by an empty line is a fault.
    bool expectByte = false;
    for (;;) {
        SkipBlanks();
        if (AtEnd() || current_[at_] == ';') {
            if (expectByte) {
                return "the hex bytes end with a ','";
            }
            return std::string();
        }
        // Only a '\' that is the very last character continues the list; one followed by a blank
        // or comment is reported as a bad byte.
        if (current_[at_] == '\\' && at_ + 1 == current_.size()) {
            if (!ContinueOnNextLine()) {
                return "unterminated line: the file ends after '\\'";
            }
            continue;
        }
        // The comma has to come before the '\': "01\" followed by "02" on the next line fails
        // here.
        if (!data->empty() && !expectByte) {
            return "expected ',' between hex bytes";
        }
        const size_t start = at_;
        while (!AtEnd() && IsHexDigit(current_[at_])) {
            ++at_;
        }
        DWORD byte = 0;
        // The whole run of digits is taken, so "123" is refused and not split into two bytes.
        if (!ParseHexNumber(current_.substr(start, at_ - start), 2, &byte)) {
            size_t end = current_.find_first_of(", \t;", start);
            // Picks the text to show: "zz" for "01,zz,02". When the fault is itself a separator,
            // as in "01,,02", that one character is shown. npos is cut to the end of the text.
            end = end == start ? start + 1 : std::min(end, current_.size());
            return "bad hex byte " + Quoted(current_.substr(start, end - start));
        }
        data->push_back(static_cast<BYTE>(byte));
        SkipBlanks();
        expectByte = !AtEnd() && current_[at_] == ',';
        if (expectByte) {
            // A '\' is let through here, and the top of the loop decides whether it continues the
            // line.
            ++at_;
        } else if (!AtEnd() && current_[at_] != ';' && current_[at_] != '\\') {
            return "expected ',' between hex bytes";
        }
    }
}

// "a","b",... possibly continued over lines: each string with its terminator, then one more.
std::string Parser::ParseStringList(std::vector<BYTE>* data) {
    bool expectString = false;
    for (;;) {
        SkipBlanks();
        if (!AtEnd() && current_[at_] == '\\' && at_ + 1 == current_.size()) {
            if (!ContinueOnNextLine()) {
                return "unterminated line: the file ends after '\\'";
            }
            continue;
        }
        // Anything but a quote ends the list. A comment or stray text stays at at_ for
        // ParseLineEnd to accept or refuse.
        if (AtEnd() || current_[at_] != '"') {
            if (expectString) {
                return "the strings end with a ','";
            }
            // The final terminator: "a","b" gives 61 00 00 00 62 00 00 00 00 00, and an empty list
            // gives just two zero bytes.
            data->push_back(0);
            data->push_back(0);
            return std::string();
        }
        std::u16string text;
        const std::string fault = ParseString(&text);
        if (!fault.empty()) {
            return fault;
        }
        AppendWideBytes(text, data);
        SkipBlanks();
        expectString = !AtEnd() && current_[at_] == ',';
        if (expectString) {
            ++at_;
        }
    }
}

// Only blanks and a comment may follow a key or a value.
std::string Parser::ParseLineEnd(const char* what) {
    SkipBlanks();
    if (AtEnd() || current_[at_] == ';') {
        return std::string();
    }
    return "unexpected " + Quoted(current_.substr(at_)) + " after the " + what;
}

void Parser::SkipBlanks() {
    while (!AtEnd() && IsBlank(current_[at_])) {
        ++at_;
    }
}

// Replaces the '\' that ends the text with the next physical line.
bool Parser::ContinueOnNextLine() {
    // Requires at_ to be on the final '\'. False means that no line is left to append, and nothing
    // has been changed.
    if (next_ >= lines_.size()) {
        return false;
    }
    // at_ keeps its value and so lands on the first character of the appended line. Advancing
    // next_ keeps Parse from reading that line again, while lineNumber_ still names the line where
    // the value began.
    current_.erase(at_);
    current_ += lines_[next_++];
    return true;
}

}  // namespace

namespace registry_file {

FileParse ParseRegistryText(const std::string& text, const std::string& fileName) {
    Parser parser(text, fileName);
    FileParse result;
    result.ok = parser.Parse();
    // After a fault, keys read so far stay in the parser and are dropped with it.
    if (result.ok) {
        result.keys = std::move(parser.Keys());
    } else {
        result.message = parser.Message();
    }
    return result;
}

FileParse ReadRegistryFile(const std::string& path) {
    FileParse result;
    std::error_code error;
    // Opening a folder as a stream can succeed on Linux and fail only when read, so it is ruled
    // out first. With the error_code form a missing path does not throw; it falls through to the
    // open failure below.
    if (std::filesystem::is_directory(path, error)) {
        result.message = path + ": cannot read the registry file: it is a folder";
        return result;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        result.message = path + ": cannot open the registry file";
        return result;
    }
    // One byte more than the limit is requested: a file of exactly 1048576 bytes passes, while a
    // larger one fills the extra byte and is refused without being read to its end.
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail state, but gcount still holds the
    // number of bytes read.
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes) {
        result.message = path + ": the registry file is larger than 1 MB";
        return result;
    }
    return ParseRegistryText(text, path);
}

}  // namespace registry_file
