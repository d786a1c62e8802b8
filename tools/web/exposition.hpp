// The Prometheus text exposition format (version 0.0.4), as much of it as
// /metrics writes: HELP and TYPE lines, samples with labels whose values
// are escaped so that no value from outside can end a line or a label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexor::web {

// A label's value as the format writes it, without the quotes: \ " and
// newline escaped, every ill-formed UTF-8 part replaced by U+FFFD (the
// format's text is UTF-8).
std::string label_value(std::string_view text);

class Exposition {
public:
    using Labels = std::vector<std::pair<const char *, std::string_view>>;

    // The metric's HELP and TYPE lines ("counter", "gauge").
    void family(const char *name, const char *type, const char *help);
    void sample(const char *name, const Labels &labels, double value);
    void sample(const char *name, const Labels &labels, uint64_t value);

    const std::string &text() const { return text_; }

private:
    void start(const char *name, const Labels &labels);
    std::string text_;
};

}  // namespace pexor::web
