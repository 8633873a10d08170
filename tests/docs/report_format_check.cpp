// The reports the documents show are the reports the library prints: runs
// the program `deadlock` (report_formats.cpp), which prints each kind of
// report under "==== <kind>", and compares each with every ```text block
// of the documents that a line `<!-- report: <kind> -->` marks. Both sides
// are masked first: addresses, native ids and times, and each run of stack
// frames (every frame must have the documented form) becomes one line.
//
//   report_format_check <program> <document>...
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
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

// `#<n> <address>[ in <function>+<offset>] (<object>+<offset>)[ at <file>:<line>]`
const std::regex frame(R"(^( *)#\d+ 0x[0-9a-f]+( in .+\+0x[0-9a-f]+)? \([^ ()]+\+0x[0-9a-f]+\)( at \S+:\d+)?$)");

std::string masked(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, frame)) {
            line = m[1].str() + "<frames>";
            if (line == last) continue;
        }
        line = std::regex_replace(line, std::regex("0x[0-9a-f]+"), "0x?");
        line = std::regex_replace(line, std::regex("native id \\d+"), "native id ?");
        line = std::regex_replace(line, std::regex("thread \\d+"), "thread ?");
        line = std::regex_replace(line, std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z"), "<time>");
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: report_format_check <program> <document>...\n");
        return 2;
    }
    const std::map<std::string, std::string> printed = sections(stderr_of(argv[1]));
    int failures = 0;
    int compared = 0;
    for (int i = 2; i < argc; ++i) {
        for (const sample& s : samples(argv[i])) {
            ++compared;
            const auto it = printed.find(s.kind);
            const std::string want = masked(s.text);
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
