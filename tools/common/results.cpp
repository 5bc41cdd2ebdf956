/*
 * Builds the JSON result documents and carries them to a file or standard output. The figure and
 * block functions return ordered fragments that a program adds to the head from result_document.
 * take_json_option yields the path, open_json opens the target before the run, and write_json
 * closes the stream and commits the file. JsonTarget holds the stream and the temporary between
 * these calls, and its destructor cleans up when write_json was not reached.
 */
#include "results.h"

#include "driver.h"
#include "text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

nlohmann::ordered_json figure_json(const std::string& unit, const std::vector<double>& values,
                                   bool higher_is_better)
{
    nlohmann::ordered_json f = {
        {"unit", unit}, {"higher_is_better", higher_is_better}, {"values", values}};
    // Without values the three summaries are null but the keys remain, so a reader finds the same
    // shape. It also keeps the iterators below from being dereferenced on an empty range.
    if (values.empty()) {
        f["best"] = f["median"] = f["spread"] = nullptr;
        return f;
    }
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // For 3, 5, 4 the best is 5 where higher is better and 3 where lower is; the spread is 2
    // either way.
    f["best"] = higher_is_better ? *hi : *lo;
    f["median"] = median_of(values);
    f["spread"] = *hi - *lo;
    return f;
}

nlohmann::ordered_json rate_figures(const std::vector<double>& mpoints_per_s)
{
    std::vector<double> gflops;
    gflops.reserve(mpoints_per_s.size());
    // Millions of points per second times operations per point gives MFlops; the division by 1000
    // makes them GFlops.
    for (double r : mpoints_per_s) gflops.push_back(r * FLOPS_PER_POINT / 1000.0);
    return {{"throughput", figure_json("MPoints/s", mpoints_per_s)},
            {"flops", figure_json("GFlops", gflops)}};
}

nlohmann::ordered_json grid_json(const Parameters& p)
{
    return nlohmann::ordered_json::array({p.n1, p.n2, p.n3});
}

nlohmann::ordered_json parameters_json(const Parameters& grid,
                                       const nlohmann::ordered_json& threads, int steps)
{
    return {{"grid", grid_json(grid)}, {"threads", threads}, {"steps", steps}};
}

nlohmann::ordered_json memory_json(const Parameters& p)
{
    std::size_t nbytes = 0;
    nlohmann::ordered_json bytes = nullptr;
    // Stays null when field_bytes fails. Otherwise each of the three fields counts 16 bytes beyond
    // its data: 1000 bytes a field gives 3 * 1016 = 3048.
    if (field_bytes(&p, &nbytes)) bytes = 3 * (static_cast<std::uint64_t>(nbytes) + 16);
    return {{"fields_bytes", bytes}, {"mbytes", fields_mbytes(&p)}};
}

nlohmann::ordered_json beyond_caches_json(const StreamRate& grid, const StreamRate& beyond)
{
    std::vector<double> gbytes, mpoints;
    // Passes are in bytes per second. Dividing by the bytes a point needs turns the same pass into
    // the point rate that memory allows.
    for (double r : beyond.passes) {
        gbytes.push_back(r / 1e9);
        mpoints.push_back(r / BYTES_PER_POINT / 1e6);
    }
    // The ratio is given only when both triads have passes and the divisor is positive; otherwise
    // it is null.
    const bool ran = !beyond.passes.empty() && !grid.passes.empty() && beyond.median > 0;
    return {{"bytes", beyond.floats == 0 ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(3 * sizeof(float) *
                                                                  std::uint64_t{beyond.floats})},
            {"stream_bandwidth", figure_json("GB/s", gbytes)},
            {"roofline", figure_json("MPoints/s", mpoints)},
            {"ratio_of_grid", ran ? nlohmann::ordered_json(grid.median / beyond.median)
                                  : nlohmann::ordered_json(nullptr)},
            {"differs", streams_differ(grid, beyond)}};
}

nlohmann::ordered_json result_document(const std::string& program, const RunContext& c)
{
    return {{"schema_version", RESULTS_SCHEMA_VERSION},
            {"program", program},
            {"context", context_json(c)}};
}

// Edits argc and argv in place, so it has to run before the program reads its own arguments. path
// must come in empty, since a non-empty one is taken for an earlier --json.
int take_json_option(int* argc, char** argv, const char* program, std::string* path)
{
    for (int i = 1; i < *argc; i++) {
        if (std::strcmp(argv[i], "--json") != 0) continue;
        if (i + 1 >= *argc || argv[i + 1][0] == '\0') {
            (void)std::fprintf(stderr, "%s: --json needs a file name (or - for standard output)\n",
                               program);
            return 1;
        }
        if (!path->empty()) {
            (void)std::fprintf(stderr, "%s: --json given twice\n", program);
            return 1;
        }
        *path = argv[i + 1];
        // Closes the gap of two and moves the terminating null pointer too. With prog --json f x,
        // x moves to index 1, the null to index 2, and argc becomes 2.
        for (int j = i; j + 2 <= *argc; j++) argv[j] = argv[j + 2];
        *argc -= 2;
        // Another argument now stands at index i, so it is looked at again.
        i--;
    }
    return 0;
}

namespace {

int failed(const JsonTarget& t, const char* program, int error)
{
    (void)std::fprintf(stderr, "%s: %s\n", program, cannot_write(t.path, error).c_str());
    return 1;
}

}  // namespace

int open_json(const std::string& path, const char* program, JsonTarget* t)
{
    t->path = path;
    if (path.empty()) return 0;
    errno = 0;
    // Standard output by another name: two writers with two offsets on one
    // file would overwrite each other, so it is taken as "-".
    if (path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1") {
        (void)std::fflush(stdout);
        // The real standard output lives on in keep, for the document alone, while descriptor 1 is
        // pointed at standard error. The flush before it sends text already buffered to the old
        // destination.
        const int keep = dup(STDOUT_FILENO);
        if (keep < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return failed(*t, program, errno);
        t->file = fdopen(keep, "w");
        return t->file == nullptr ? failed(*t, program, errno) : 0;
    }
    t->out.name = path;
    const std::string why = open_output(&t->out);
    if (!why.empty()) {
        (void)std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        return 1;
    }
    t->file = fdopen(t->out.fd, "w");
    if (t->file == nullptr) {
        // Saved first because discard_output may change errno before the message is made.
        const int error = errno;
        discard_output(&t->out);
        return failed(*t, program, error);
    }
    // The stream now owns the descriptor and fclose will close it; leaving the number here would
    // let discard_output close it a second time.
    t->out.fd = -1;
    return 0;
}

JsonTarget::~JsonTarget()
{
    // The stream is closed before its temporary is removed. write_json sets file to null, so it is
    // not closed twice.
    if (file != nullptr) (void)std::fclose(file);
    discard_output(&out);
}

int write_json(JsonTarget* t, const nlohmann::ordered_json& doc, const char* program, bool keep)
{
    if (t->file == nullptr) return 0;
    // Bytes of an outside text (an environment value) that are not UTF-8 are
    // replaced rather than thrown; a non-finite figure is written as null.
    const std::string text =
        doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    errno = 0;
    // Flushed here so that a failed write, such as on a full disk, shows while errno still belongs
    // to it. fclose is checked as well, and only when both succeed does the file get its name.
    const bool written = std::fputs(text.c_str(), t->file) >= 0 && std::fputc('\n', t->file) >= 0 &&
                         std::fflush(t->file) == 0;
    const int error = errno;
    const bool closed = std::fclose(t->file) == 0;
    t->file = nullptr;
    if (!written || !closed) {
        discard_output(&t->out);
        return failed(*t, program, error != 0 ? error : errno);
    }
    // Output written in place has no temporary to keep, so it goes on to commit_output even with
    // keep set.
    if (keep && !t->out.partial.empty()) {
        keep_output(&t->out);
        return 0;
    }
    const std::string why = commit_output(&t->out);
    if (!why.empty()) {
        (void)std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        return 1;
    }
    return 0;
}
