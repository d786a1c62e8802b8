/*
 * Builds the metrics text by appending to one string, text_. The caller writes a family's header
 * lines before its samples; nothing here checks that order or that the names match. Both sample()
 * overloads let start() write the name and labels, then end the line with the value.
 */
#include "exposition.hpp"

#include <charconv>
#include <cmath>

#include "text.hpp"

namespace pexor::web {

std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = pexor::text::utf8_sequence(text);
        // 0 means no well-formed sequence starts here; the bad bytes are skipped so the loop still
        // advances.
        if (n == 0) {
            out += "\xef\xbf\xbd";
            text.remove_prefix(pexor::text::utf8_ill_formed(text));
            continue;
        }
        if (n == 1 && text[0] == '\\')
            out += "\\\\";
        else if (n == 1 && text[0] == '"')
            out += "\\\"";
        else if (n == 1 && text[0] == '\n')
            out += "\\n";
        else
            out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// Name and help go in unescaped, so neither may hold a newline.
void Exposition::family(const char *name, const char *type, const char *help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::start(const char *name, const Labels &labels) {
    text_ += name;
    if (labels.empty())
        return;
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); i++) {
        if (i > 0)
            text_ += ',';
        text_ += labels[i].first;
        text_ += "=\"";
        text_ += label_value(labels[i].second);
        text_ += '"';
    }
    text_ += '}';
}

void Exposition::sample(const char *name, const Labels &labels, double value) {
    start(name, labels);
    // to_chars would spell these "nan" and "inf", not as the format does.
    if (std::isnan(value)) {
        text_ += " NaN\n";
    } else if (std::isinf(value)) {
        text_ += value > 0 ? " +Inf\n" : " -Inf\n";
    } else {
        // The shortest text that reads back as the same double.
        char number[32];
        // The longest such text is 24 characters, as in -1.7976931348623157e+308.
        const auto end = std::to_chars(number, number + sizeof number, value).ptr;
        text_ += ' ';
        text_.append(number, end);
        text_ += '\n';
    }
}

// Integers keep every digit, even above 2^53: 1000000 stays so, where the double overload writes
// 1e+06.
void Exposition::sample(const char *name, const Labels &labels, uint64_t value) {
    start(name, labels);
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
}

}  // namespace pexor::web
