// The stacks of a finding read without tools: in a program built -O2 with
// or without debug information, every frame of the program and of the
// library names its function; with debug information (and a library built
// with libdw), every frame of the program also shows its source file and
// line, the lines of the two acquisitions among them; without it, none of
// the program's frames claims one. The library loads libdw only when it
// first prints a line: where libdw.so.1 cannot be loaded, or lacks the
// functions, the frames keep their names and offsets and no frame claims a
// line.
#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// What `program` printed to standard error, once it has ended; with
// `library_path`, run with LD_LIBRARY_PATH set to it.
std::string stderr_of(const char* program, const char* library_path) {
    int err[2];
    if (pipe(err) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QEN_KELVO_", 0) != 0 && (library_path == nullptr || entry.rfind("LD_LIBRARY_PATH=", 0) != 0)) {
            env.push_back(*e);
        }
    }
    std::string path_entry = library_path != nullptr ? std::string("LD_LIBRARY_PATH=") + library_path : "";
    if (library_path != nullptr) env.push_back(&path_entry[0]);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t child = -1;
    const int r = posix_spawn(&child, program, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    if (r != 0) return "spawn failed";
    int status = 0;
    (void)waitpid(child, &status, 0);
    return text;
}

int qk_count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct frames_case {
    const char* name;
    const char* program;
    bool debug_information;
    const char* library_path;  // for LD_LIBRARY_PATH; null: the system's libdw
};

void PrintTo(const frames_case& c, std::ostream* os) { *os << c.name; }

class report_frames : public ::testing::TestWithParam<frames_case> {};

TEST_P(report_frames, are_all_named_and_show_file_and_line_where_the_program_has_debug_information) {
    const frames_case& c = GetParam();
    const std::string err = stderr_of(c.program, c.library_path);
    ASSERT_NE(err.find("qen_kelvo checks: lock-order cycle of 2 mutexes"), std::string::npos) << err;
    const std::size_t lines_at = err.find("lines=");
    ASSERT_NE(lines_at, std::string::npos) << err;
    const int first = std::stoi(err.substr(lines_at + 6));
    const int second = std::stoi(err.substr(err.find(',', lines_at) + 1));
    const std::string program = "(" + base_name(c.program) + "+";
    const bool libdw_serves = QK_HAVE_LIBDW && c.library_path == nullptr;
    const bool lines_expected = c.debug_information && libdw_serves;
    std::size_t program_frames = 0;
    std::size_t library_frames = 0;
    for (std::size_t at = err.find("    #"); at != std::string::npos; at = err.find("    #", at + 1)) {
        const std::string line = err.substr(at, err.find('\n', at) - at);
        if (!libdw_serves) {
            EXPECT_EQ(line.find(") at "), std::string::npos) << line << "\n" << err;
        }
        const bool in_program = line.find(program) != std::string::npos;
        const bool in_library = line.find("(libqen_kelvo_thread") != std::string::npos;
        if (!in_program && !in_library) continue;
        (in_program ? program_frames : library_frames) += 1;
        EXPECT_NE(line.find(" in "), std::string::npos) << line << "\n" << err;
        if (in_program) {
            EXPECT_EQ(line.find("/report_frames_probe.cpp:") != std::string::npos, lines_expected) << line << "\n" << err;
        }
    }
    EXPECT_GE(program_frames, 4u) << err;
    EXPECT_GE(library_frames, 2u) << err;
    // The four sites of the two edges are the two acquisitions' lines.
    const std::string site = " in (anonymous namespace)::take_in_order(";
    EXPECT_EQ(qk_count(err, site), 4) << err;
    if (lines_expected) {
        const std::string at_first = "report_frames_probe.cpp:" + std::to_string(first) + "\n";
        const std::string at_second = "report_frames_probe.cpp:" + std::to_string(second) + "\n";
        EXPECT_EQ(qk_count(err, at_first), 2) << err;
        EXPECT_EQ(qk_count(err, at_second), 2) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(builds, report_frames,
                         ::testing::Values(frames_case{"with_debug_information", QK_FRAMES_PROBE_DEBUG, true, nullptr},
                                           frames_case{"without_debug_information", QK_FRAMES_PROBE_NODEBUG, false, nullptr},
                                           frames_case{"libdw_unloadable", QK_FRAMES_PROBE_DEBUG, true, QK_LIBDW_UNLOADABLE},
                                           frames_case{"libdw_without_functions", QK_FRAMES_PROBE_DEBUG, true,
                                                       QK_LIBDW_WITHOUT_FUNCTIONS}),
                         [](const ::testing::TestParamInfo<frames_case>& info) { return std::string(info.param.name); });

}  // namespace
