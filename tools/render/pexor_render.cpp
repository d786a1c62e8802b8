// pexor-render: a contact sheet of a capture, as SVG or as HTML with the SVG
// inline.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.hpp"
#include "command_line.hpp"
#include "sheet.hpp"
#include "standard_descriptors.hpp"

namespace {

using pexor::tools::Parsed;

constexpr const char *kProgram = "pexor-render";

struct Options {
    std::string capture;
    std::string output;
    bool html = false;
    unsigned long every = 1;
    unsigned long first = 1, last = ULONG_MAX;  // 1-based, inclusive
};

void usage(FILE *to) {
    fprintf(to,
            "Usage: %s CAPTURE -o OUT.svg|OUT.html [--every N] [--frames A-B]\n"
            "Draw a capture (as written by pexor-dump) as a contact sheet: one panel per frame\n"
            "with its boxes, then the count per class over the capture.\n"
            "\n"
            "  -o, --output FILE  write SVG, or HTML with the SVG inline when FILE ends in .html\n"
            "  --every N          a panel for every N-th frame only (default 1)\n"
            "  --frames A-B       panels for frames A to B only, counted from 1 (A- : to the end)\n"
            "  -h, --help         show this help and exit\n",
            kProgram);
}

bool parse_range(const std::string &text, unsigned long *first, unsigned long *last) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos)
        return pexor::tools::parse_count(text.c_str(), first) && (*last = *first, true);
    if (!pexor::tools::parse_count(text.substr(0, dash).c_str(), first))
        return false;
    const std::string rest = text.substr(dash + 1);
    if (rest.empty()) {
        *last = ULONG_MAX;
        return true;
    }
    return pexor::tools::parse_count(rest.c_str(), last) && *first <= *last;
}

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Parsed parse_argv(int argc, char **argv, Options *o) {
    enum { kEvery = 256, kFrames };
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"every", required_argument, nullptr, kEvery},
        {"frames", required_argument, nullptr, kFrames},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, pexor::tools::kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    const Parsed parsed = pexor::tools::read_options(argc, argv, "o:h", long_options, usage, [o](int c) {
        switch (c) {
        case 'o':
            o->output = optarg;
            break;
        case kEvery:
            if (!pexor::tools::parse_count(optarg, &o->every)) {
                fprintf(stderr, "%s: invalid argument for --every: %s\n", kProgram, pexor::tools::quoted(optarg).c_str());
                return false;
            }
            break;
        case kFrames:
            if (!parse_range(optarg, &o->first, &o->last)) {
                fprintf(stderr, "%s: invalid argument for --frames: %s (want A-B, counted from 1)\n", kProgram,
                        pexor::tools::quoted(optarg).c_str());
                return false;
            }
            break;
        }
        return true;
    });
    if (parsed != Parsed::kRun)
        return parsed;
    if (argc - optind != 1 || o->output.empty()) {
        usage(stderr);
        return Parsed::kBadUsage;
    }
    o->capture = argv[optind];
    if (ends_with(o->output, ".html")) {
        o->html = true;
    } else if (!ends_with(o->output, ".svg")) {
        fprintf(stderr, "%s: the output's name must end in .svg or .html: '%s'\n", kProgram, o->output.c_str());
        return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

std::string base_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Written beside the target and renamed over it, so that a failed run
// leaves no half-written picture under the asked-for name.
bool write_file(const std::string &path, const std::string &bytes) {
    const std::string temporary = path + ".tmp";
    FILE *out = fopen(temporary.c_str(), "we");
    if (!out)
        return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (fclose(out) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

int run(const Options &o) {
    std::vector<pexor::capture::Frame> frames;
    if (!pexor::capture::read_capture_file(kProgram, o.capture, &frames))
        return 1;
    pexor::render::SheetOptions sheet;
    sheet.title = base_name(o.capture);
    sheet.inline_in_html = o.html;
    for (unsigned long n = o.first; n <= o.last && n <= frames.size(); n += o.every)
        sheet.chosen.push_back(n - 1);
    if (sheet.chosen.empty() && !frames.empty()) {
        fprintf(stderr, "%s: no frame in the range asked for; %s has %zu\n", kProgram, o.capture.c_str(),
                frames.size());
        return 1;
    }
    std::string out = pexor::render::render_sheet(frames, sheet);
    if (o.html) {
        // The SVG is valid HTML5 content as it is.
        out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + pexor::render::escaped(sheet.title) +
              "</title>\n</head>\n<body>\n" + out + "</body>\n</html>\n";
    }
    if (!write_file(o.output, out)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, o.output.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    pexor::tools::fill_closed_standard_descriptors();
    return pexor::tools::parse_and_run(argc, argv, parse_argv, run);
}
