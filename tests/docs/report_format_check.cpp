// The reports the documents show are the reports the library prints: runs
// the program `deadlock` (report_formats.cpp), which prints each kind of
// report under "==== <kind>", and compares each with every ```text block
// of the documents that a line `<!-- report: <kind> -->` marks. Both sides
// are masked first: addresses, native ids and times, and each run of stack
// frames (every frame must have the documented form) becomes one line.
//
//   report_format_check [--no-all-blocked] <program> <document>...
//
// --no-all-blocked: the hang report's "all threads are blocked" line is not
// expected (under ThreadSanitizer, whose own thread the library does not
// know, it is never printed).
#include <cstdio>
#include <fstream>
#include <map>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What `program` prints to standard error.
std::string stderr_of(const std::string& program) {
    const std::string command = "'" + program + "' 2>&1 >/dev/null";
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) text += "\n(the program failed: status " + std::to_string(status) + ")\n";
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips "0x<hex digits>" at `at`; false when there is none.
bool skip_hex(const std::string& s, std::size_t& at) {
    if (s.compare(at, 2, "0x") != 0 || at + 2 >= s.size() || !is_hex(s[at + 2])) return false;
    at += 2;
    while (at < s.size() && is_hex(s[at])) ++at;
    return true;
}

// Whether `line` is a frame of the documented form
//   #<n> <address>[ in <function>+<offset>] (<object>+<offset>)[ at <file>:<line>]
// after `indent` spaces.
bool is_frame(const std::string& line, std::size_t& indent) {
    indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] != '#') return false;
    std::size_t at = indent + 1;
    const std::size_t digits = at;
    while (at < line.size() && is_digit(line[at])) ++at;
    if (at == digits || line.compare(at, 1, " ") != 0) return false;
    ++at;
    if (!skip_hex(line, at)) return false;
    // The object part: the last " (" whose ")" is followed by the end or " at ".
    std::size_t tail = line.size();
    const std::size_t at_file = line.rfind(" at ");
    if (at_file != std::string::npos && line.rfind(')') < at_file) {
        const std::size_t colon = line.rfind(':');
        if (colon == std::string::npos || colon < at_file || colon + 1 == line.size()) return false;
        for (std::size_t i = colon + 1; i < line.size(); ++i) {
            if (!is_digit(line[i])) return false;
        }
        tail = at_file;
    }
    if (tail == 0 || line[tail - 1] != ')') return false;
    const std::size_t open = line.rfind(" (", tail);
    if (open == std::string::npos || open < at) return false;
    const std::size_t plus = line.rfind('+', tail);
    std::size_t off = plus + 1;
    if (plus == std::string::npos || plus < open || !skip_hex(line, off) || off != tail - 1) return false;
    if (open == at) return true;  // no function
    if (line.compare(at, 4, " in ") != 0) return false;
    const std::size_t fplus = line.rfind('+', open);
    std::size_t foff = fplus + 1;
    return fplus != std::string::npos && fplus > at + 4 && skip_hex(line, foff) && foff == open;
}

// `line` with addresses, native ids, `thread <tid>` and times masked.
std::string masked_line(const std::string& line) {
    std::string out;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t next = at;
        if (skip_hex(line, next)) {
            out += "0x?";
            at = next;
            continue;
        }
        for (const char* word : {"native id ", "thread "}) {
            const std::size_t n = std::strlen(word);
            if (line.compare(at, n, word) == 0 && at + n < line.size() && is_digit(line[at + n])) {
                out += word;
                out += "?";
                at += n;
                while (at < line.size() && is_digit(line[at])) ++at;
                next = std::string::npos;
                break;
            }
        }
        if (next == std::string::npos) continue;
        // <yyyy>-<mm>-<dd>T<time>Z
        if (at + 11 < line.size() && is_digit(line[at]) && line[at + 4] == '-' && line[at + 7] == '-' &&
            line[at + 10] == 'T') {
            const std::size_t z = line.find('Z', at);
            if (z != std::string::npos) {
                out += "<time>";
                at = z + 1;
                continue;
            }
        }
        out += line[at++];
    }
    return out;
}

std::string masked(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        std::size_t indent = 0;
        if (is_frame(line, indent)) {
            line = std::string(indent, ' ') + "<frames>";
            if (line == last) continue;
        } else {
            line = masked_line(line);
        }
        out += line + "\n";
        last = line;
    }
    return out;
}

// The program's reports, by kind.
std::map<std::string, std::string> sections(const std::string& text) {
    std::map<std::string, std::string> out;
    std::string kind;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("==== ", 0) == 0) {
            kind = line.substr(5);
            out[kind];
        } else if (!kind.empty()) {
            out[kind] += line + "\n";
        }
    }
    return out;
}

struct sample {
    std::string document;
    std::string kind;
    std::string text;
};

// The marked ```text blocks of `document`.
std::vector<sample> samples(const std::string& document) {
    std::vector<sample> out;
    const std::string text = read_file(document);
    const std::string mark = "<!-- report: ";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const std::size_t kind_end = text.find(" -->", at);
        const std::size_t open = text.find("```text\n", kind_end);
        const std::size_t close = text.find("\n```", open + 8);
        if (kind_end == std::string::npos || open == std::string::npos || close == std::string::npos) break;
        out.push_back(sample{document, text.substr(at + mark.size(), kind_end - at - mark.size()),
                             text.substr(open + 8, close - open - 8 + 1)});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool no_all_blocked = argc > 1 && std::string(argv[1]) == "--no-all-blocked";
    if (no_all_blocked) ++first;
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: report_format_check [--no-all-blocked] <program> <document>...\n");
        return 2;
    }
    const std::map<std::string, std::string> printed = sections(stderr_of(argv[first]));
    int failures = 0;
    int compared = 0;
    const std::string all_blocked = "qen_kelvo hang: all threads are blocked, none with a deadline: deadlock!\n";
    for (int i = first + 1; i < argc; ++i) {
        for (const sample& s : samples(argv[i])) {
            ++compared;
            const auto it = printed.find(s.kind);
            std::string want = masked(s.text);
            if (no_all_blocked && want.rfind(all_blocked, 0) == 0) want.erase(0, all_blocked.size());
            const std::string got = it == printed.end() ? std::string("(not printed)\n") : masked(it->second);
            if (want == got) {
                std::printf("ok: %s, report %s\n", s.document.c_str(), s.kind.c_str());
                continue;
            }
            ++failures;
            std::printf("MISMATCH: %s, report %s\n--- documented (masked):\n%s--- printed (masked):\n%s",
                        s.document.c_str(), s.kind.c_str(), want.c_str(), got.c_str());
        }
    }
    for (const char* kind : {"lock-order", "self-deadlock", "wait-for", "hang"}) {
        if (printed.count(kind) == 0) {
            ++failures;
            std::printf("MISMATCH: the program printed no %s report\n", kind);
        }
    }
    if (compared < 4) {
        ++failures;
        std::printf("MISMATCH: only %d marked samples in the documents\n", compared);
    }
    std::printf("%d samples compared, %d mismatched\n", compared, failures);
    return failures == 0 ? 0 : 1;
}
