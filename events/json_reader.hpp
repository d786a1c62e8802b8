// A small JSON reader that keeps where each value starts (line and column),
// for the configuration's messages. Bounded: the text is at most what the
// caller read (kMaxConfigBytes), nesting at most kMaxDepth. Internal to
// events/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pexor::events::json {

// Deeper than any configuration needs (a zone's point is at depth 5).
constexpr std::size_t kMaxDepth = 16;

struct Where {
    std::size_t line = 1, column = 1;  // column: characters from the line's start, 1-based
};

struct Member;

struct Value {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    Where where;
    bool boolean = false;
    double number = 0;
    std::string text;  // strings: the decoded UTF-8
    std::vector<Value> items;
    std::vector<Member> members;  // in the text's order; keys are unique
};

struct Member {
    std::string key;
    Where where;  // of the key
    Value value;
};

struct Fault {
    Where where;
    std::string reason;
};

// The whole text as one value (whitespace around it only). False and
// `fault` set at the first thing wrong.
bool parse(std::string_view text, Value *value, Fault *fault);

// Text from the file in a message: its prefix (text::echo), in quotes and
// escaped, so that the message stays one line whatever the file holds.
std::string quoted(std::string_view text);

// "an object", "a number", ... for messages.
std::string_view kind_name(Value::Kind kind);

}  // namespace pexor::events::json
