// The --zones FILE option of the programs that feed the events engine: the
// file is read and checked when the option is taken, so that a damaged one
// is refused with the reader's own line (file, line and column) before
// anything subscribes.
#pragma once

#include <cstdio>
#include <optional>
#include <utility>

#include "events.hpp"
#include "options.hpp"

namespace pexor::tools {

inline common::Parser zones_file(const char *program, std::optional<events::Config> *config) {
    return [program, config](const char *path) {
        events::Config read;
        events::ConfigError error;
        if (!events::read_config(path ? path : "", &read, &error)) {
            fprintf(stderr, "%s: --zones: %s\n", program, events::describe(error).c_str());
            return false;
        }
        *config = std::move(read);
        return true;
    };
}

}  // namespace pexor::tools
