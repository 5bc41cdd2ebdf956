// vantor-tune's output files and Ctrl-C. Every file is checked before the
// first measurement by creating its temporary (output_file.h); an
// interrupted run or a CSV cut short by a failed write keeps its temporary,
// which a line names.
#include "gnuplot.h"
#include "text.h"
#include "tune.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tune {

volatile std::sig_atomic_t interrupted = 0;

namespace {

// The second Ctrl-C's line and the CSV it keeps, composed before the sweep:
// a signal handler may only read them.
char second_note[PATH_MAX + 256] = "vantor-tune: second Ctrl-C: stopped at once\n";
std::size_t second_note_length = std::strlen(second_note);
char kept_csv[PATH_MAX] = "";

extern "C" void on_interrupt(int sig)
{
    if (interrupted != 0) {
        (void)!write(STDERR_FILENO, second_note, second_note_length);
        // The rows measured stay; the picture and the document, not begun, go.
        remove_temporaries(kept_csv);
        // Dying of the signal tells a calling shell that the user stopped it.
        (void)signal(sig, SIG_DFL);
        (void)raise(sig);
        return;
    }
    interrupted = 1;
}

bool ends_with_png(const std::string& name)
{
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

// The temporary names, for the lines that say where an incomplete run is.
std::string partial_names(const std::vector<const OutputFile*>& files)
{
    std::string kept;
    for (const OutputFile* f : files)
        if (!f->partial.empty()) kept += (kept.empty() ? "" : ", ") + quoted(f->partial);
    return kept;
}

}  // namespace

void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

std::string prepare_outputs(const Options& o, Outputs* out, const std::string& json)
{
    if (o.plot == "-")
        return "--plot -: the plot is a PNG and does not go to standard output; "
               "name a file";
    if (!o.plot.empty() && !ends_with_png(o.plot))
        return "--plot " + quoted(o.plot) + ": only PNG is written; name a file ending in .png";
    if (!o.csv.empty() && o.csv != "-") out->csv.name = o.csv;
    if (!o.plot.empty()) out->plot.name = o.plot;
    OutputFile* files[] = {&out->csv, &out->plot};
    for (OutputFile* f : files) {
        if (f->name.empty()) continue;
        std::string why = f == &out->plot ? open_drawn_output(f) : open_output(f);
        if (!why.empty()) {
            discard_outputs(out);
            return why;
        }
    }
    if (!out->csv.name.empty() && !out->plot.name.empty() && same_output(out->csv, out->plot)) {
        discard_outputs(out);
        return "--csv " + quoted(o.csv) + " and --plot " + quoted(o.plot) + " name the same file";
    }
    // The JSON file is opened later, by the results' writer; only its name
    // is compared here.
    OutputFile j;
    j.name = json;
    if (!json.empty() && json != "-" && resolve_output(&j).empty()) {
        const std::pair<const char*, const OutputFile*> others[] = {{"--csv", &out->csv},
                                                                    {"--plot", &out->plot}};
        for (const auto& [option, f] : others)
            if (!f->name.empty() && same_output(j, *f)) {
                std::string why = "--json " + quoted(json) + " and " + option + " " +
                                  quoted(f->name) + " name the same file";
                discard_outputs(out);
                return why;
            }
    }
    if (out->plot.fd >= 0) {
        // gnuplot opens the file itself, at the end.
        (void)close(out->plot.fd);
        out->plot.fd = -1;
    }
    const std::string kept = partial_names({&out->csv});
    const std::string note = "vantor-tune: second Ctrl-C: stopped at once" +
                             (kept.empty() ? std::string() : "; incomplete: " + kept) + "\n";
    if (note.size() < sizeof second_note && out->csv.partial.size() < sizeof kept_csv) {
        std::memcpy(second_note, note.c_str(), note.size() + 1);
        second_note_length = note.size();
        std::memcpy(kept_csv, out->csv.partial.c_str(), out->csv.partial.size() + 1);
    }
    return "";
}

void discard_outputs(Outputs* out)
{
    for (OutputFile* f : {&out->csv, &out->plot}) discard_output(f);
}

int finish_outputs(Outputs* out, bool csv_whole, bool plot_drawn, const OutputFile* json)
{
    if (!plot_drawn) discard_output(&out->plot);
    int status = 0;
    std::string fault;
    if (!out->plot.partial.empty() && !(fault = png_fault(write_path(out->plot))).empty()) {
        (void)std::fprintf(stderr, "vantor-tune: cannot write %s: %s\n",
                           quoted(out->plot.name).c_str(), fault.c_str());
        discard_output(&out->plot);
        status = 1;
    }
    if (interrupted != 0) {
        for (OutputFile* f : {&out->csv, &out->plot}) keep_output(f);
        const std::string kept = partial_names({&out->csv, &out->plot, json});
        (void)std::fprintf(stderr, "vantor-tune: interrupted; the results so far are above%s%s\n",
                           kept.empty() ? "" : " and in ", kept.c_str());
        return status;
    }
    for (OutputFile* f : {&out->csv, &out->plot}) {
        if (f == &out->csv && !csv_whole) {
            keep_output(f);
            continue;
        }
        const std::string why = commit_output(f);
        if (!why.empty()) {
            (void)std::fprintf(stderr, "vantor-tune: %s\n", why.c_str());
            status = 1;
        }
    }
    if (!out->plot.name.empty() && plot_drawn && status == 0)
        (void)std::fprintf(stderr, "vantor-tune: plot written to %s\n",
                           quoted(out->plot.name).c_str());
    return status;
}

}  // namespace tune
