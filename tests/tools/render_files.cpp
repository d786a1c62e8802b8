// pexor-render's files: what is not a capture file, torn final lines, the
// temporary file it writes the sheet through, and standard input and output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "render_runs.hpp"

namespace pexor::test::render {
namespace {

using pexor::test::PrintTo;

// --- what is not a capture file ---

TEST(UnreadableCapture, IsRefusedWithOneLineAndStatusOneWithoutWaiting) {
    TempDir dir;
    TempDir out;
    // Some cases run the program as another user, so the output directory is opened to everyone.
    // What fails is then reading the capture, not writing the sheet.
    chmod(out.path().c_str(), 0777);
    for (const UnreadablePath &c : unreadable_paths(dir, capture_text({{1, {}}}))) {
        // A user the program cannot run as counts as a failure of that case alone, and the loop
        // goes on. The message dereferences run_as, so runs_as_case_user may return false only for
        // a case that names a user.
        if (!runs_as_case_user(c, render_path())) {
            ADD_FAILURE() << c.name << ": the program does not run as user " << c.run_as->first;
            continue;
        }
        Subprocess::Options options{{render_path(), c.path, "-o", out.file("out.svg")}};
        options.run_as = c.run_as;
        Subprocess p(std::move(options));
        // The limit turns a program that blocks on the path into a timed-out run, which the ASSERT
        // below reports by case name.
        const ProcessResult r = p.wait(20s);
        ASSERT_TRUE(r.exited) << c.name << ": signal " << r.term_signal << (r.timed_out ? " (timed out)" : "");
        EXPECT_EQ(r.exit_status, 1) << c.name;
        EXPECT_EQ(r.err, "pexor-render: cannot read " + c.path + ": " + c.reason + "\n") << c.name;
        EXPECT_NE(::access(out.file("out.svg").c_str(), F_OK), 0) << c.name;
    }
}

// What a directory holds besides `keep`.
std::vector<std::string> others_in(const std::string &dir, const std::set<std::string> &keep) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as one with nothing else in it,
    // so a caller that took permissions away must give them back before it asks. The order is
    // readdir's, which is unspecified: compare the result with no names or one, or sort it first.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && !keep.count(name))
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// One damaged capture and the refusal it must get: `line` is the number in the message, counted
// from 1, and `reason` is all the text after it.
struct LongCase {
    const char *name;
    std::string text;
    std::size_t line;
    std::string reason;
};

std::vector<LongCase> long_cases() {
    const std::string good = capture_text({{1, {}}});
    std::vector<LongCase> cases;
    // One byte more than the bound. The expected texts spell the bound out as a number, so a
    // change to kMaxLineBytes has to be made in them too.
    cases.push_back({"LineLongerThanTheBound", good + std::string(capture::kMaxLineBytes + 1, ' ') + "\n", 2,
                     "longer than 1048576 bytes"});
    cases.push_back({"NoNewlineAtAll", std::string(3 * capture::kMaxLineBytes, 'x'), 1, "longer than 1048576 bytes"});
    // The JSON object is 31 bytes long, so the NUL after it stands at column 32. It is added as
    // std::string(1, '\0') because a NUL inside a plain literal would end the text there and drop
    // what follows.
    cases.push_back({"NulByteEndsTheJson", good + "{\"timestamp\":2,\"detections\":[]}" + std::string(1, '\0') +
                                               "junk\n",
                     2, "a NUL byte at column 32"});
    cases.push_back({"NulBytesOnly", std::string(100, '\0') + "\n", 1, "a NUL byte at column 1"});
    return cases;
}

// The table below registers its tests under the prefix Table/, so the plain TEST of the same name
// further down forms a suite of its own and takes no parameter.
class LongOrNulLine : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongOrNulLine, IsRefusedWithItsNumberAndNothingIsWritten) {
    TempDir dir;
    const std::string path = dir.file("c.jsonl");
    write_file(path, GetParam().text);
    const ProcessResult r = run({render_path(), path, "-o", dir.file("out.svg")});
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "pexor-render: " + path + ":" + std::to_string(GetParam().line) + ": " + GetParam().reason + "\n");
    // Only the capture may be left: this rules out a temporary file as well as the sheet.
    EXPECT_EQ(others_in(dir.path(), {"c.jsonl"}), std::vector<std::string>{});
}

// GoogleTest wants these names unique and made of letters, digits and underscores only, so a new
// case's name must be too.
INSTANTIATE_TEST_SUITE_P(Table, LongOrNulLine, ::testing::ValuesIn(long_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A 2 GiB file of zeros (sparse, so it costs no disk) is refused at its
// first line's bound instead of being read whole.
TEST(LongOrNulLine, ASparseFileOfTwoGibibytesIsRefusedAtTheFirstLine) {
    TempDir dir;
    const std::string path = dir.file("sparse.jsonl");
    write_file(path, "");
    // The LL matters: 2 << 30 is 2147483648, one more than a 32-bit int holds. truncate lengthens
    // the empty file with a hole that reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), 2LL << 30), 0);
    const ProcessResult r = run({render_path(), path, "-o", dir.file("out.svg")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    // The line consists of NUL bytes, yet it is the length that is reported, unlike NulBytesOnly
    // above, whose 100 bytes stay within the bound.
    EXPECT_EQ(r.err, "pexor-render: " + path + ":1: longer than 1048576 bytes\n");
}

// --- torn final lines ---

TEST(TornEnd, IsRefusedWithItsNumberOrLeftOutWhenAskedTo) {
    TempDir dir;
    const std::string path = dir.file("torn.jsonl");
    // Two whole frames, then a third cut off inside a key with no newline after it, so the torn
    // line is number 3.
    write_file(path, capture_text({{1, {box(0, "person", -0.5f, 0.5f, 0.5f, -0.5f)}}, {2, {}}}) +
                         "{\"timestamp\":3,\"detections\":[{\"id\":1,\"cla");
    const ProcessResult refused = run({render_path(), path, "-o", dir.file("out.svg")});
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.exit_status, 1);
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the wording open. The same idiom is used throughout these tests.
    EXPECT_EQ(refused.err.rfind("pexor-render: " + path + ":3: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("torn"), std::string::npos) << refused.err;

    const ProcessResult drawn = run({render_path(), path, "-o", dir.file("out.svg"), "--ignore-torn-end"});
    ASSERT_TRUE(drawn.exited);
    EXPECT_EQ(drawn.exit_status, 0) << drawn.err;
    // Leaving the torn line out is still reported on standard error, though the run succeeds.
    EXPECT_EQ(drawn.err,
              "pexor-render: " + path + ":3: the final line is torn (no newline); the sheet ends before it\n");
    EXPECT_NE(read_file(dir.file("out.svg")).find("torn.jsonl: 2 frames, 2 shown"), std::string::npos);

    // A damaged line that is not the last one stays an error.
    write_file(path, "{\"timestamp\":3,\"detections\":[{\"id\":1,\"cla\n" + capture_text({{2, {}}}));
    const ProcessResult inside = run({render_path(), path, "-o", dir.file("out2.svg"), "--ignore-torn-end"});
    ASSERT_TRUE(inside.exited);
    EXPECT_EQ(inside.exit_status, 1);
    EXPECT_EQ(inside.err.rfind("pexor-render: " + path + ":1: ", 0), 0u) << inside.err;
}

// --- the temporary file ---

TEST(TemporaryFile, APlantedSymlinkOrFileIsNeitherFollowedNorReused) {
    // Both links lead to `victim`. Opening either name for writing would follow the link and
    // overwrite it, so its unchanged text shows that neither was used.
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {}}}));
    write_file(dir.file("victim"), "precious");
    // The names an earlier version wrote through.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("out.svg.tmp").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file(".out.svg.tmp").c_str()), 0);
    const ProcessResult r = run({render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg")});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    EXPECT_EQ(read_file(dir.file("victim")), "precious");
    struct stat st {};
    // lstat, not stat: stat would follow a link and report the regular file behind it, hiding that
    // out.svg itself was one.
    ASSERT_EQ(lstat(dir.file("out.svg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(others_in(dir.path(), {"c.jsonl", "victim", "out.svg.tmp", ".out.svg.tmp", "out.svg"}),
              std::vector<std::string>{});
}

// Quotes a string as one word for the shell. Inside single quotes only the quote itself is
// special, so each one closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_word(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A shell script that runs pexor-render as "$0": under the emulator in a
// cross build, where the shell cannot exec a target program itself.
std::vector<std::string> render_script(std::string script, std::vector<std::string> args = {}) {
#ifdef PEXOR_TEST_EMULATOR
    const std::string emulated = std::string("'") + PEXOR_TEST_EMULATOR + "' -0 pexor-render \"$0\"";
    // The replacement itself ends in "$0", so the search goes on after the inserted text. Starting
    // again at the same place would find it for ever. The 4 below is the length of "$0" with its
    // quotes.
    for (std::size_t at = script.find("\"$0\""); at != std::string::npos; at = script.find("\"$0\"", at + emulated.size()))
        script.replace(at, 4, emulated);
#endif
    // After `sh -c script` the next argument becomes $0 and the others $1, $2 and so on, so
    // args[0] is "$1" in the script.
    std::vector<std::string> argv = {"sh", "-c", std::move(script), render_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(TemporaryFile, TakesItsModeFromTheUmaskAndIsGoneAfterAFailure) {
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {}}}));
    // The umask is set in the shell, and exec hands it on to the program without touching that of
    // the test process.
    const ProcessResult r = run(render_script("umask 027 && exec \"$0\" \"$1\" -o \"$2\"",
                                               {dir.file("c.jsonl"), dir.file("out.svg")}));
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("out.svg").c_str(), &st), 0);
    // A new file's 0666 less the umask's 027 gives 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A range beyond the capture fails after the first pass, a directory as
    // the output at the rename: neither leaves a file.
    ASSERT_EQ(mkdir(dir.file("taken.svg").c_str(), 0755), 0);
    // The output name is taken by a directory, which a regular file cannot be renamed over, so the
    // run fails only once the temporary file has been written. The listing below shows that it was
    // removed again.
    const ProcessResult failed = run({render_path(), dir.file("c.jsonl"), "-o", dir.file("taken.svg")});
    ASSERT_TRUE(failed.exited);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(failed.err.rfind("pexor-render: cannot write " + dir.file("taken.svg") + ": ", 0), 0u) << failed.err;
    EXPECT_EQ(others_in(dir.path(), {"c.jsonl", "out.svg", "taken.svg"}), std::vector<std::string>{});
}

// --- where the sheet may go: as cp and sort -o write a file ---

enum class Existing { kNone, kWritable, kReadOnly };

// One starting state of the output directory and the outcome it must lead to. An empty `reason`
// makes the test expect a sheet; any other text is the end of the expected error message.
struct OutputRuleCase {
    const char *name;
    bool directory_writable;
    Existing existing;
    std::size_t name_bytes;  // of the output's file name, ".svg" included
    const char *reason;      // of the refusal; empty: the sheet is written
};

// Most rows use 7 bytes, the name nnn.svg. The long ones lie around Linux's usual limit of 255
// bytes for a file name: a temporary name that merely put a dot before and after a 255-byte name
// would already need 257, yet that sheet must still be written. 256 is the first length refused.
const OutputRuleCase kOutputRules[] = {
    {"WritableFileInADirectoryNotWritableIsWrittenInPlace", false, Existing::kWritable, 7, ""},
    {"ReadOnlyFileInAWritableDirectoryIsRefused", true, Existing::kReadOnly, 7, "Permission denied"},
    {"NewFileInADirectoryNotWritableIsRefused", false, Existing::kNone, 7, "Permission denied"},
    {"FileThereKeepsItsMode", true, Existing::kWritable, 7, ""},
    {"NameOf245Bytes", true, Existing::kNone, 245, ""},
    {"NameOf255Bytes", true, Existing::kNone, 255, ""},
    {"FileThereWithANameOf255Bytes", true, Existing::kWritable, 255, ""},
    {"NameOf256BytesIsTooLongBeforeAnyWork", true, Existing::kNone, 256, "File name too long"},
};

class OutputRules : public ::testing::TestWithParam<OutputRuleCase> {};

// As user nobody when the tests run as root, who may write anything.
TEST_P(OutputRules, AreThoseOfCpAndSortO) {
    const OutputRuleCase &c = GetParam();
    const bool as_nobody = geteuid() == 0;
    // The capture has a directory of its own, so the modes set on the output directory do not
    // affect reading it, and the final listing shows only what the run left beside the sheet.
    TempDir input, dir;
    chmod(input.path().c_str(), 0755);
    write_file(input.file("c.jsonl"), capture_text({{1, {box(2, "car", -0.5f, 0.5f, 0.5f, -0.5f)}}}));
    chmod(input.file("c.jsonl").c_str(), 0644);
    // The 4 is the length of ".svg": 255 bytes become 251 times n and the ending. name_bytes must
    // be at least 4, or the unsigned subtraction wraps round.
    const std::string name = std::string(c.name_bytes - 4, 'n') + ".svg";
    const std::string out = dir.path() + "/" + name;
    // A run as nobody does not own the file, so being writable takes the bits for others, hence
    // 0666. Otherwise 0640 will do. Neither is the 0644 a new file gets under the common umask
    // 022, so a replaced file that lost its mode would show.
    const mode_t file_mode = c.existing == Existing::kReadOnly ? 0444 : as_nobody ? 0666 : 0640;
    if (c.existing != Existing::kNone) {
        write_file(out, "before");
        ASSERT_EQ(chmod(out.c_str(), file_mode), 0);
    }
    // This comes after the existing file is made, since 0555 would keep an ordinary user from
    // creating it. A run as nobody needs 0777, because the directory belongs to root.
    ASSERT_EQ(chmod(dir.path().c_str(), c.directory_writable ? (as_nobody ? 0777 : 0755) : 0555), 0);
    Subprocess::Options options{{render_path(), input.file("c.jsonl"), "-o", out}};
    if (as_nobody)
        options.run_as = std::make_pair(uid_t{65534}, gid_t{65534});
    Subprocess p(std::move(options));
    const ProcessResult r = p.wait(60s);
    chmod(dir.path().c_str(), 0755);  // for the clean-up
    // Asserted only after the directory's mode is restored: a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
    struct stat st {};
    const bool there = stat(out.c_str(), &st) == 0;
    if (c.reason[0] == '\0') {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(out).rfind("<?xml", 0), 0u);
        if (c.existing != Existing::kNone) {
            ASSERT_TRUE(there);
            EXPECT_EQ(st.st_mode & 0777, file_mode);
        }
    } else {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "pexor-render: cannot write " + out + ": " + c.reason + "\n");
        if (c.existing != Existing::kNone) {
            // A refusal must leave the old content and mode as they were, so the file may not be
            // truncated before the refusal is certain.
            EXPECT_EQ(read_file(out), "before");
            ASSERT_TRUE(there);
            EXPECT_EQ(st.st_mode & 0777, file_mode);
        } else {
            EXPECT_FALSE(there);
        }
    }
    // The output's name is allowed whether or not the file exists, which the branches above have
    // checked. Anything else is a leftover, after success and refusal alike.
    const std::set<std::string> keep = {name};
    EXPECT_EQ(others_in(dir.path(), keep), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, OutputRules, ::testing::ValuesIn(kOutputRules),
                         [](const auto &info) { return std::string(info.param.name); });

struct SignalCase {
    const char *name;
    int signo;
    bool ignored_by_caller;  // as nohup leaves SIGHUP
};

const SignalCase kSignals[] = {
    {"Sigint", SIGINT, false},
    {"Sigterm", SIGTERM, false},
    {"Sighup", SIGHUP, false},
    {"SighupUnderNohup", SIGHUP, true},
};

class SignalDuringTheRun : public ::testing::TestWithParam<SignalCase> {};

// Waits until the temporary file shows up, sends the signal while the sheet is being written, then
// checks how the run ended and what it left behind.
TEST_P(SignalDuringTheRun, RemovesTheTemporaryFileAndEndsByTheSignalUnlessIgnored) {
    const SignalCase &c = GetParam();
    TempDir dir;
    // Enough frames that the second pass takes a while (the panels are
    // thinned to what one sheet holds).
    std::vector<Frame> frames(200000);
    for (std::size_t i = 0; i < frames.size(); i++)
        frames[i] = {i, {box(1, "bicycle", -0.5f, 0.5f, 0.5f, -0.5f), box(2, "car", -0.2f, 0.2f, 0.2f, -0.2f)}};
    write_file(dir.file("c.jsonl"), capture_text(frames));
    std::vector<std::string> argv = {render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg")};
    if (c.ignored_by_caller) {
#ifdef PEXOR_TEST_EMULATOR
        // Inserted before the shell's words are, so that the shell ends up outermost and execs the
        // emulator.
        argv.insert(argv.begin(), {PEXOR_TEST_EMULATOR, "-0", "pexor-render"});  // the shell cannot exec it itself
#endif
        // An ignored signal stays ignored across exec, whereas a handler would be reset, so the
        // program starts with SIGHUP ignored. The last "sh" becomes $0, which leaves the whole
        // command line to "$@".
        argv.insert(argv.begin(), {"sh", "-c", "trap '' HUP && exec \"$@\"", "sh"});
    }
    Subprocess p({argv});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> seen;
    // Looks about every millisecond for up to 20 seconds. The first name beside the capture is the
    // sign that writing has begun and that there is something to clean up.
    while ((seen = others_in(dir.path(), {"c.jsonl"})).empty() && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    ASSERT_EQ(seen.size(), 1u) << "no temporary file appeared";
    EXPECT_EQ(seen[0].rfind(".out.svg.", 0), 0u) << seen[0];
    p.send_signal(c.signo);
    const ProcessResult r = p.wait(60s);
    ASSERT_FALSE(r.timed_out);
    if (c.ignored_by_caller) {
        ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // The ignored signal must change nothing: the run goes on, the temporary file becomes
        // out.svg and the sheet is complete.
        EXPECT_EQ(others_in(dir.path(), {"c.jsonl"}), std::vector<std::string>{"out.svg"});
        const std::string sheet = read_file(dir.file("out.svg"));
        EXPECT_NE(sheet.find("</svg>"), std::string::npos) << "the sheet is not whole";
        return;
    }
    // The run may finish between the last look at the directory and the signal. Nothing can then
    // be said about the clean-up, so the test is skipped rather than failed.
    if (r.exited)
        GTEST_SKIP() << "the run ended before the signal came";
    // The process must end by the signal itself, not by an exit status of its own, so that its
    // caller can tell it was interrupted.
    EXPECT_EQ(r.term_signal, c.signo);
    EXPECT_EQ(others_in(dir.path(), {"c.jsonl"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheRun, ::testing::ValuesIn(kSignals),
                         [](const auto &info) { return std::string(info.param.name); });

// --- standard input and standard output ---

TEST(StandardStreams, DashReadsStandardInputAndWritesStandardOutput) {
    TempDir dir;
    const std::string capture = dir.file("c.jsonl");
    write_file(capture, capture_text({{1, {box(2, "car", -0.5f, 0.5f, 0.5f, -0.5f)}}, {2, {}}, {3, {}}}));
    const ProcessResult from_file = run({render_path(), capture, "-o", dir.file("file.svg"), "--every", "2"});
    ASSERT_TRUE(from_file.exited && from_file.exit_status == 0) << from_file.err;
    std::string expected = read_file(dir.file("file.svg"));
    const std::string title = "c.jsonl: 3 frames";
    ASSERT_NE(expected.find(title), std::string::npos);
    // A sheet from standard input differs from one drawn from the file only in the title, so the 7
    // bytes of "c.jsonl" are exchanged there. The ASSERT above comes first because replace throws
    // when given npos.
    expected.replace(expected.find(title), 7, "standard input");

    // A pipe (read again from a spool) and a redirected file (read again by seeking).
    for (const std::string &shell : {std::string("cat \"$1\" | \"$0\" - -o - --every 2"),
                                     std::string("\"$0\" - -o - --every 2 < \"$1\"")}) {
        const ProcessResult r = run(render_script(shell, {capture}));
        ASSERT_TRUE(r.exited && r.exit_status == 0) << shell << ": " << r.err;
        EXPECT_EQ(r.out, expected) << shell;
    }
    const ProcessResult html = run(render_script("\"$0\" - -o - --format html < \"$1\"", {capture}));
    ASSERT_TRUE(html.exited && html.exit_status == 0) << html.err;
    EXPECT_EQ(html.out.rfind("<!DOCTYPE html>\n", 0), 0u);
    // A device is written as it is, not renamed over.
    const ProcessResult device =
        run(render_script("\"$0\" \"$1\" -o /dev/stdout --format svg --every 2", {capture}));
    ASSERT_TRUE(device.exited && device.exit_status == 0) << device.err;
    // Here the capture is named by its path, so the output must equal the file as drawn, without
    // the exchanged title.
    EXPECT_EQ(device.out, read_file(dir.file("file.svg")));
    struct stat st {};
    // On Linux /dev/stdout is a symbolic link. Renaming a finished sheet over it would leave a
    // regular file there, which lstat would reveal.
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Standard input that does not start at the file's beginning is read
    // from where it starts, in both passes.
    const ProcessResult offset = run(render_script("{ read -r first; \"$0\" - -o - --every 2; } < \"$1\"", {capture}));
    ASSERT_TRUE(offset.exited && offset.exit_status == 0) << offset.err;
    EXPECT_NE(offset.out.find("standard input: 2 frames"), std::string::npos);
    // The name does not end in .svg, so the format has to come from --format.
    const ProcessResult named = run({render_path(), capture, "-o", dir.file("sheet.picture"), "--format", "svg"});
    ASSERT_TRUE(named.exited && named.exit_status == 0) << named.err;
    EXPECT_EQ(read_file(dir.file("sheet.picture")).rfind("<?xml", 0), 0u);
    const ProcessResult damaged = run(render_script("printf 'x\\n' | \"$0\" - -o -"));
    ASSERT_TRUE(damaged.exited);
    EXPECT_EQ(damaged.exit_status, 1);
    // Nothing of a sheet may reach standard output before the capture has proved readable, as
    // output to a pipe cannot be taken back.
    EXPECT_EQ(damaged.out, "");
    EXPECT_EQ(damaged.err.rfind("pexor-render: standard input:1: not JSON", 0), 0u) << damaged.err;
}

// --- progress on a terminal ---

// A capture that comes through a pipe in two halves a second apart, so the
// run lasts longer than the half second after which progress shows,
// however fast the machine; standard error is a terminal (script's).
TEST(Progress, OnATerminalALongRunSaysHowFarItHasComeAndWipesTheLineAtTheEnd) {
    if (!have_host_tool("script"))
        GTEST_SKIP() << "script is not installed (bsdutils)";
    TempDir dir;
    std::vector<Frame> frames(20000);
    for (std::size_t i = 0; i < frames.size(); i++)
        frames[i] = {i, {box(1, "bicycle", -0.5f, 0.5f, 0.5f, -0.5f)}};
    write_file(dir.file("c.jsonl"), capture_text(frames));
    // The command goes to script as a single string that a shell parses again, so every path in it
    // is quoted by shell_word.
    std::string program = shell_word(render_path());
#ifdef PEXOR_TEST_EMULATOR
    program = shell_word(PEXOR_TEST_EMULATOR) + " -0 pexor-render " + program;
#endif
    const std::string capture = shell_word(dir.file("c.jsonl"));
    const std::string command = "{ head -n 10000 " + capture + "; sleep 1; tail -n +10001 " + capture + "; } | " +
                                program + " - -o " + shell_word(dir.file("out.svg")) + " --every 100";
    // -q drops script's own messages, -e passes on the command's exit status and -c names the
    // command; the typescript goes to /dev/null. The command writes to script's terminal, so its
    // standard error arrives in r.out.
    const ProcessResult r = run({"script", "-qec", command, "/dev/null"});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\rpexor-render: reading: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" frames\r"), std::string::npos) << r.out;
    const std::size_t drawing = r.out.find("\rpexor-render: drawing: ");
    ASSERT_NE(drawing, std::string::npos) << r.out;
    // Searched from the start of the drawing message, so the total must come in or after it, not
    // in the reading messages before it.
    EXPECT_NE(r.out.find(" of 20000 frames (", drawing), std::string::npos) << r.out;
    // The last thing written is the wipe: spaces over the line, back to its start.
    const std::size_t last = r.out.find_last_not_of(" \r");
    ASSERT_NE(last, std::string::npos);
    // What follows the last character that is neither a blank nor a carriage return. It must begin
    // and end with a return and be at least 21 bytes long, so a bare return that leaves the text
    // standing does not pass.
    const std::string tail = r.out.substr(last + 1);
    EXPECT_EQ(tail.front(), '\r') << r.out;
    EXPECT_EQ(tail.back(), '\r') << r.out;
    EXPECT_GT(tail.size(), 20u) << r.out;
    // Every 100th of 20000 frames makes 200, and the full count shows that the pause in the pipe
    // was not taken for its end.
    EXPECT_NE(read_file(dir.file("out.svg")).find("standard input: 20000 frames, 200 shown"), std::string::npos);
}

}  // namespace
}  // namespace pexor::test::render
