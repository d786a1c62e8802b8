/*
 * Turns JSON text into a tree of Value nodes by recursive descent, noting the line and column
 * where each value and key begins. parse() clears the result and hands the text to a Reader, whose
 * document() reads one value and checks that only whitespace surrounds it. parse_value() picks a
 * method by the first character, and objects and arrays call it again for their contents. The
 * methods share one cursor, at_, and its human-readable position, where_. The first failure fills
 * the Fault and travels up as false, with no recovery, so the reader is not used again after it.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include "capture/json_text.hpp"
#include "text.hpp"

namespace pexor::events::json {

namespace {

// Each parse method starts with at_ on the first character of its construct and, on success,
// leaves it just past the last one. Whitespace between tokens is skipped by the callers, not by
// the scalar methods.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // fault_ has to be set before anything else, because fail() writes through it without a check.
    // A second value is refused too: "{} x" fails at column 4.
    bool document(Value *value, Fault *fault) {
        fault_ = fault;
        skip_space();
        if (!parse_value(value, 0))
            return false;
        skip_space();
        if (at_ < text_.size())
            return fail("unexpected text after the configuration");
        return true;
    }

private:
    // Reports at the current where_, so a caller that wants to blame an earlier place moves where_
    // back first. It returns false so that callers can report and leave in one statement.
    bool fail(std::string reason) {
        fault_->where = where_;
        fault_->reason = std::move(reason);
        return false;
    }

    // What the reader found instead, for "expected X" messages.
    std::string found() const {
        if (at_ >= text_.size())
            return "the end of the file";
        // The cast matters where char is signed: a byte such as 0xc3 would be negative, and the
        // shift below would index outside kHex.
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c < 0x20 || c >= 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xf];
        }
        return std::string("'") + static_cast<char>(c) + "'";
    }

    // The caller must know that at_ is inside the text. UTF-8 continuation bytes (10xxxxxx) do not
    // move the column, so the two bytes 0xc3 0xa9 count as one character. Only '\n' starts a line;
    // a '\r' or a tab counts as one column.
    void advance() {
        const unsigned char c = static_cast<unsigned char>(text_[at_++]);
        if (c == '\n') {
            where_.line++;
            where_.column = 1;
        } else if ((c & 0xc0) != 0x80) {
            where_.column++;
        }
    }

    void skip_space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            advance();
        }
    }

    // Near the end substr() yields a shorter piece, so "tru" simply compares unequal. Nothing is
    // consumed on a mismatch, so the fault points at the first letter. Letters after a match, as
    // in "truex", are left for the caller to refuse.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word)
            return fail("expected a value, found " + found());
        for (std::size_t i = 0; i < word.size(); i++)
            advance();
        return true;
    }

    // `value` must be freshly constructed: the "false" case relies on boolean's default, and
    // strings and containers append to what is there. `depth` is the number of containers around
    // this value, so scalars add nothing to it.
    bool parse_value(Value *value, std::size_t depth) {
        value->where = where_;
        if (at_ >= text_.size())
            return fail("expected a value, found the end of the file");
        switch (text_[at_]) {
        case '{': return parse_object(value, depth + 1);
        case '[': return parse_array(value, depth + 1);
        case '"':
            value->kind = Value::Kind::kString;
            return parse_string(&value->text);
        case 't':
            value->kind = Value::Kind::kBool;
            value->boolean = true;
            return literal("true");
        case 'f':
            value->kind = Value::Kind::kBool;
            return literal("false");
        case 'n':
            value->kind = Value::Kind::kNull;
            return literal("null");
        // Everything else lands here, including characters that start no value. In "[1,]" it is
        // parse_number() that refuses the ']'.
        default:
            value->kind = Value::Kind::kNumber;
            return parse_number(&value->number);
        }
    }

    bool parse_object(Value *value, std::size_t depth) {
        // Checked before any recursion, which bounds the stack use whatever the text holds: 16
        // nested containers pass, the 17th fails at its opening bracket.
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        value->kind = Value::Kind::kObject;
        advance();
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            advance();
            return true;
        }
        // The keys so far, so that a file of many keys is read in linear time.
        std::unordered_set<std::string> keys;
        for (;;) {
            // Also reached after a comma, so a trailing comma as in {"a":1,} fails at the '}'.
            if (at_ >= text_.size() || text_[at_] != '"')
                return fail("expected a key in quotes, found " + found());
            Member member;
            member.where = where_;
            if (!parse_string(&member.key))
                return false;
            if (!keys.insert(member.key).second) {
                where_ = member.where;
                return fail("duplicate key " + quoted(member.key));
            }
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':')
                return fail("expected ':' after the key, found " + found());
            advance();
            skip_space();
            if (!parse_value(&member.value, depth))
                return false;
            value->members.push_back(std::move(member));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                advance();
                skip_space();
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                advance();
                return true;
            }
            return fail("expected ',' or '}', found " + found());
        }
    }

    bool parse_array(Value *value, std::size_t depth) {
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        value->kind = Value::Kind::kArray;
        advance();
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
            advance();
            return true;
        }
        for (;;) {
            // A new Value each turn, as parse_value() needs; one reused across turns would carry
            // over earlier contents.
            Value item;
            if (!parse_value(&item, depth))
                return false;
            value->items.push_back(std::move(item));
            skip_space();
            if (at_ < text_.size() && text_[at_] == ',') {
                advance();
                skip_space();
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                advance();
                return true;
            }
            return fail("expected ',' or ']', found " + found());
        }
    }

    // Starts just after the 'u' and stops after the fourth digit, in either case. "00e9"
    // accumulates 0, 0, 14, 233. Four digits give at most 0xffff, so the code cannot overflow.
    bool hex4(uint32_t *code) {
        *code = 0;
        for (int i = 0; i < 4; i++) {
            if (at_ >= text_.size())
                return fail("expected four hex digits after \\u, found the end of the file");
            const char c = text_[at_];
            uint32_t digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("expected four hex digits after \\u, found " + found());
            *code = *code * 16 + digit;
            advance();
        }
        return true;
    }

    // Writes one to four bytes depending on the size of the code: 0xe9 becomes 0xc3 (0xc0 | 3) and
    // 0xa9 (0x80 | 0x29). It does not check for surrogates; parse_escape() refuses lone ones and
    // joins pairs before calling.
    static void put_utf8(std::string *out, uint32_t code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    bool parse_escape(std::string *out) {
        const Where start = where_;  // of the backslash
        advance();
        if (at_ >= text_.size())
            return fail("unfinished string");
        const char c = text_[at_];
        switch (c) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            advance();
            uint32_t code = 0;
            if (!hex4(&code))
                return false;
            if (code >= 0xdc00 && code <= 0xdfff) {
                where_ = start;
                return fail("a lone low surrogate in \\u");
            }
            if (code >= 0xd800 && code <= 0xdbff) {
                uint32_t low = 0;
                if (text_.substr(at_, 2) != "\\u") {
                    where_ = start;
                    return fail("a high surrogate in \\u without its low half");
                }
                advance();
                advance();
                if (!hex4(&low))
                    return false;
                if (low < 0xdc00 || low > 0xdfff) {
                    where_ = start;
                    return fail("a high surrogate in \\u without its low half");
                }
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            put_utf8(out, code);
            return true;
        }
        default: {
            const unsigned char b = static_cast<unsigned char>(c);
            // An unprintable character is named by its byte value, so that it does not reach the
            // message raw.
            const std::string what = b < 0x20 || b >= 0x7f ? "\\ before " + found() : "\\" + std::string(1, c);
            where_ = start;
            return fail("unknown escape " + what);
        }
        }
        advance();
        return true;
    }

    // Appends the decoded text to `out`, which the callers pass in empty. After a failure it holds
    // the part decoded so far.
    bool parse_string(std::string *out) {
        advance();  // the opening quote
        for (;;) {
            if (at_ >= text_.size())
                return fail("unfinished string");
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                advance();
                return true;
            }
            if (c == '\\') {
                if (!parse_escape(out))
                    return false;
                continue;
            }
            // A raw line break is refused here, so a string left open on its line is reported at
            // the end of that line rather than much further down.
            if (c < 0x20)
                return fail("a control character in a string (" + found() + ")");
            if (c >= 0x80) {
                // The sequence is copied byte for byte. Advancing over all n bytes moves the
                // column once, as continuation bytes do not count.
                const std::size_t n = text::utf8_sequence(text_.substr(at_));
                if (n == 0)
                    return fail("a string that is not UTF-8 (" + found() + ")");
                out->append(text_.substr(at_, n));
                for (std::size_t i = 0; i < n; i++)
                    advance();
                continue;
            }
            out->push_back(static_cast<char>(c));
            advance();
        }
    }

    // False when there is no digit at all, which is how parse_number() detects a missing whole
    // part, fraction or exponent.
    bool digits() {
        const std::size_t from = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            advance();
        return at_ > from;
    }

    // Whether a JSON number (of digits already checked) is 1 or more in
    // magnitude: its first significant digit's place plus the exponent,
    // whatever the digits before and after the point.
    static bool magnitude_at_least_one(std::string_view number) {
        if (number.front() == '-')
            number.remove_prefix(1);
        const std::size_t e = number.find_first_of("eE");
        const std::string_view mantissa = number.substr(0, e);
        int64_t exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            const bool negative = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
                digits.remove_prefix(1);
            // Without the cap a long run of exponent digits would overflow int64_t; with it, a
            // step computes at most 10000000009 before it is cut back.
            for (char c : digits)  // saturates far beyond any double's range
                exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1000000000);
            if (negative)
                exponent = -exponent;
        }
        const std::size_t point = mantissa.find('.');
        const std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
        // The place of the first digit that is not 0: whole - 1 for the
        // first one, -1 for the first after the point.
        for (std::size_t i = 0; i < mantissa.size(); i++) {
            if (mantissa[i] == '.' || mantissa[i] == '0')
                continue;
            // The power of ten of that digit. In "1234" the 1 has place 3; in "0.00012" whole is 1
            // and the 1 is at index 5, so its place is -4. With e-400 appended the sum is -404,
            // below 1 in magnitude.
            const int64_t place = i < whole ? static_cast<int64_t>(whole - 1 - i) : -static_cast<int64_t>(i - whole);
            return place + exponent >= 0;
        }
        return false;  // all zeros
    }

    // Checks the JSON grammar itself before converting, because from_chars also accepts forms JSON
    // forbids, such as "inf", "1." or "01".
    bool parse_number(double *number) {
        const std::size_t from = at_;
        const Where start = where_;
        if (text_[at_] == '-')
            advance();
        // A leading zero ends the whole part. For "01" the number read is 0, and the caller then
        // fails on the '1'.
        if (at_ < text_.size() && text_[at_] == '0') {
            advance();
        } else if (!digits()) {
            // Both are put back because a minus may have been consumed: for "-x" the message names
            // the '-' and its position.
            where_ = start;
            at_ = from;
            return fail("expected a value, found " + found());
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            advance();
            if (!digits())
                return fail("expected a digit after '.', found " + found());
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            advance();
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                advance();
            if (!digits())
                return fail("expected a digit in the exponent, found " + found());
        }
        const std::string_view digits_text = text_.substr(from, at_ - from);
        const auto result = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), *number);
        // from_chars leaves the value alone when it is out of range: one
        // smaller than a double can hold is taken as 0, one larger refused.
        if (result.ec == std::errc::result_out_of_range) {
            // The result code is the same for both extremes, so the text decides: 1e400 is
            // refused, while 1e-400 becomes 0 and keeps its sign.
            if (magnitude_at_least_one(digits_text)) {
                where_ = start;
                return fail("a number out of range");
            }
            *number = digits_text.front() == '-' ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || !std::isfinite(*number)) {
            where_ = start;
            return fail("a number out of range");
        }
        return true;
    }

    // A view, not a copy: the caller's text must stay alive while the reader runs.
    std::string_view text_;
    // Never beyond text_.size(), which the substr() calls depend on, as they throw past the end.
    std::size_t at_ = 0;
    Where where_;
    Fault *fault_ = nullptr;
};

}  // namespace

// Clearing first lets a caller reuse a Value without mixing two trees. On failure it may hold a
// partly built tree; on success `fault` is left untouched.
bool parse(std::string_view text, Value *value, Fault *fault) {
    *value = Value{};
    return Reader(text).document(value, fault);
}

std::string quoted(std::string_view text) {
    const text::Echo echo = text::echo(text);
    std::string out;
    // The dots are joined to the shortened text before append_string() runs, so they are part of
    // the string it writes.
    capture::json::append_string(out, echo.cut_short ? std::string(echo.shown) + "..." : std::string(text));
    return out;
}

std::string_view kind_name(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "true or false";
    case Value::Kind::kNumber: return "a number";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers that check
    // switches over enums can point out a Kind added without a name.
    return "a value";
}

}  // namespace pexor::events::json
