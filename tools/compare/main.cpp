// vantor-compare: result files of the companion programs side by side, the
// throughput of each variant against the first file's, and a warning for
// each context field that makes two figures hard to compare.
#include "compare.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace compare;

const char* const help =
    "usage: vantor-compare [options] A.json B.json [more.json ...]\n"
    "\n"
    "Sets result files of vantor-bench, vantor-verify, vantor-tune or vantor-mpi\n"
    "(their --json, or VANTOR_MPI_JSON) side by side: each variant's median\n"
    "throughput and the spread of its repeats, the ratio of every later file to\n"
    "the first (B/A, ...), and whether the difference of the medians exceeds the\n"
    "larger spread. A warning line names each context field that differs, and\n"
    "each file whose run saw high steal or a roofline spread over its rounds.\n"
    "\n"
    "options:\n"
    "  --csv       CSV only on standard output: one row per variant and file\n"
    "              (warnings on standard error)\n"
    "  --help      this text\n"
    "\n"
    "exit status:\n"
    "  0           compared\n"
    "  1           a file cannot be read or is not a result file, or a rejected\n"
    "              command line\n";

// A CSV cell: quoted where it holds a comma, a quote or a line break.
std::string csv_cell(const std::string& s)
{
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string number(double v, const char* format)
{
    char t[64];
    (void)std::snprintf(t, sizeof t, format, v);
    return t;
}

void print_csv(const std::vector<ResultFile>& files)
{
    std::printf("variant,label,file,median_mpoints_per_s,spread_mpoints_per_s,repeats,ratio_to_a,"
                "beyond_spread\n");
    for (const Row& r : rows(files))
        for (std::size_t i = 0; i < files.size(); i++) {
            const Figure* f = r.figures[i];
            if (f == nullptr) continue;
            const Figure* a = r.figures[0];
            const bool ratio = i > 0 && a != nullptr && a->median > 0;
            std::printf("%s,%s,%s,%.9g,%.9g,%zu,%s,%s\n", csv_cell(r.variant).c_str(),
                        label(i).c_str(), csv_cell(files[i].path).c_str(), f->median, f->spread,
                        f->repeats, ratio ? number(f->median / a->median, "%.6f").c_str() : "",
                        i > 0 && a != nullptr ? beyond_spread(*a, *f) : "");
        }
}

void print_table(const std::vector<ResultFile>& files)
{
    for (std::size_t i = 0; i < files.size(); i++)
        std::printf("%s  %s  %s on %s, %s\n", label(i).c_str(), quoted(files[i].path.c_str()).c_str(),
                    files[i].program.c_str(), files[i].host.c_str(), files[i].date.c_str());
    for (const std::string& w : context_warnings(files)) std::printf("warning: %s\n", w.c_str());
    for (const std::string& w : noise_warnings(files)) std::printf("warning: %s\n", w.c_str());
    const std::vector<Row> table = rows(files);
    std::size_t width = std::strlen("variant");
    for (const Row& r : table) width = std::max(width, r.variant.size());
    const int w = static_cast<int>(width);
    std::printf("\nthroughput in MPoints/s: median +- spread of the repeats\n%-*s", w, "variant");
    for (std::size_t i = 0; i < files.size(); i++) std::printf("  %18s", label(i).c_str());
    for (std::size_t i = 1; i < files.size(); i++)
        std::printf("  %8s %6s", (label(i) + "/A").c_str(), "beyond");
    std::printf("\n");
    for (const Row& r : table) {
        std::printf("%-*s", w, r.variant.c_str());
        for (const Figure* f : r.figures)
            std::printf("  %18s", f == nullptr ? "-"
                                               : (number(f->median, "%.1f") + " +- " +
                                                  number(f->spread, "%.1f"))
                                                     .c_str());
        const Figure* a = r.figures[0];
        for (std::size_t i = 1; i < files.size(); i++) {
            const Figure* f = r.figures[i];
            const bool both = a != nullptr && f != nullptr;
            std::printf("  %8s %6s",
                        both && a->median > 0 ? number(f->median / a->median, "%.3f").c_str() : "-",
                        both ? beyond_spread(*a, *f) : "-");
        }
        std::printf("\n");
    }
    std::printf("(beyond: the medians differ by more than the larger spread; - for a single "
                "repeat)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    bool csv = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help") {
            (void)std::fputs(help, stdout);
            return 0;
        }
        if (a == "--csv") {
            csv = true;
        } else if (a.size() > 2 && a.rfind("--", 0) == 0) {
            (void)std::fprintf(stderr, "vantor-compare: unknown option %s\nTry 'vantor-compare "
                                       "--help'.\n",
                               quoted(argv[i]).c_str());
            return 1;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() < 2) {
        (void)std::fprintf(stderr, "vantor-compare: two result files or more are needed\nTry "
                                   "'vantor-compare --help'.\n");
        return 1;
    }
    std::vector<ResultFile> files(paths.size());
    int status = 0;
    for (std::size_t i = 0; i < paths.size(); i++) {
        std::string error;
        if (!load_result(paths[i], &files[i], &error)) {
            (void)std::fprintf(stderr, "vantor-compare: %s: %s\n", quoted(paths[i].c_str()).c_str(),
                               error.c_str());
            status = 1;
        }
    }
    if (status != 0) return status;
    if (csv) {
        for (const auto& w : {context_warnings(files), noise_warnings(files)})
            for (const std::string& line : w)
                (void)std::fprintf(stderr, "vantor-compare: warning: %s\n", line.c_str());
        print_csv(files);
    } else {
        print_table(files);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
