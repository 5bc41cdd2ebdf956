// vantor-mpi's start-up checks that depend on a rank's host: its environment,
// its CPU, its binding. Each rank judges itself; rank 0 gathers the verdicts
// and names the first rank that fails, so the message says where to look.
#include "ranks.h"
#include "kernel.h"

#include "binding.h"
#include "deadline.h"
#include "driver.h"
#include "launcher.h"
#include "text.h"
#include "vantor.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantor_mpi {

namespace {

int world_rank()
{
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// Each rank's complaint or "": rank 0 prints the first, and how many more
// ranks have one. Returns 1 on every rank when any has one.
int refuse_first(const std::string& mine)
{
    // Both collectives run on every rank, even one with no complaint: skipping either here would
    // leave the other ranks waiting in it.
    const std::vector<std::string> all = gather(mine);
    // Summed over the ranks, this flag becomes the number of complaints, which every rank then
    // knows though only rank 0 holds the texts.
    int failed = mine.empty() ? 0 : 1;
    MPI_Request r;
    MPI_Iallreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &r);
    complete(&r);
    // Off rank 0 the gathered list is empty, so the search ends at once and nothing is printed
    // there. With complaints from ranks 2, 5 and 6, rank 0 prints rank 2's text and counts 2 more.
    const auto first =
        std::find_if(all.begin(), all.end(), [](const std::string& s) { return !s.empty(); });
    if (first != all.end()) {
        std::printf("%s", first->c_str());
        if (failed > 1)
            std::printf(" (and on %s)",
                        counted(failed - 1, "more process", "more processes").c_str());
        std::printf("\n");
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

// Collective, in two rounds: the lengths come first, so that rank 0 can size one buffer and place
// each rank's text in it without gaps, then the characters. Texts of 3, 0 and 5 bytes get offsets
// 0, 3 and 3 in a total of 8, and the empty one comes back as an empty string in its rank's place.
std::vector<std::string> gather(const std::string& mine)
{
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const bool root = world_rank() == 0;
    int length = static_cast<int>(mine.size());
    std::vector<int> lengths(root ? size : 0), offsets(root ? size : 0);
    MPI_Request r;
    MPI_Igather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    std::size_t total = 0;
    // This r is a rank and hides the request, which the second round uses again after the loop.
    // Off rank 0 there are no lengths, so the total stays 0.
    for (int r = 0; r < static_cast<int>(lengths.size()); r++) {
        offsets[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(lengths[r]);
    }
    // The extra byte keeps the buffer from being empty when every text is, or off rank 0.
    std::vector<char> all(total + 1);
    MPI_Igatherv(mine.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(),
                 MPI_CHAR, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    std::vector<std::string> out;
    out.reserve(lengths.size());
    for (int r = 0; r < static_cast<int>(lengths.size()); r++)
        out.emplace_back(all.data() + offsets[r], static_cast<std::size_t>(lengths[r]));
    return out;
}

// Collective. Unlike gather, every rank gets the whole list, because each composes its own
// messages with rank_name before rank 0 collects them.
std::vector<std::string> host_names()
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(name, &length);
    // The replacement is byte for byte, so the cleaned name has the old length and fits back into
    // the array, with the zeros behind it intact.
    const std::string shown = printable(name);
    std::copy(shown.begin(), shown.end(), name);
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::vector<char> all(static_cast<std::size_t>(size) * MPI_MAX_PROCESSOR_NAME);
    MPI_Request r;
    MPI_Iallgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                   MPI_CHAR, MPI_COMM_WORLD, &r);
    complete(&r);
    std::vector<std::string> hosts;
    hosts.reserve(static_cast<std::size_t>(size));
    for (int r = 0; r < size; r++) {
        const char* p = all.data() + static_cast<std::size_t>(r) * MPI_MAX_PROCESSOR_NAME;
        // Each name sits in a slot of fixed size; the bounded length stops at its first zero and
        // cannot run into the next rank's slot.
        hosts.emplace_back(p, strnlen(p, MPI_MAX_PROCESSOR_NAME));
    }
    return hosts;
}

// Needs a non-null, zero-terminated text; the result has as many bytes as the input, which
// host_names relies on.
std::string printable(const char* text)
{
    // Printed in messages: nothing that could end a line or reach the terminal.
    std::string s(text);
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and turn into '?', which would spoil UTF-8 names.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

// The rank indexes hosts unchecked, so it must be below the list's size.
std::string rank_name(int rank, const std::vector<std::string>& hosts)
{
    return "rank " + std::to_string(rank) + " (" + hosts[static_cast<std::size_t>(rank)] + ")";
}

// Collective, in two stages: first each rank selects its kernel and reports its own failure, then
// rank 0 compares the kernels selected. The second stage runs only when no rank failed the first,
// so the names it compares come from successful selections.
int check_target(const std::vector<std::string>& hosts)
{
    const int rank = world_rank();
    const char* name = std::getenv("VANTOR_TARGET");
    const std::string error = use_requested_target();
    std::string mine;
    if (!error.empty()) {
        // The benchmark's reason and choices, this rank's value quoted.
        const std::size_t reason = error.find(" is not ");
        // When the error holds " is not ", the text before it is dropped and this rank's quoted
        // value stands there instead; any other error is appended whole after a colon.
        mine = rank_name(rank, hosts) + ": VANTOR_TARGET=" + quoted(name) +
               (reason == std::string::npos ? ": " + error : error.substr(reason));
    }
    if (refuse_first(mine)) return 1;

    // One kernel for every rank, or the figures mix two.
    const std::vector<std::string> kernels = gather(kernel_target());
    // The values serve only the message, but gathering is collective, so they are collected before
    // anyone knows whether the kernels differ.
    const std::vector<std::string> values = gather(quoted(name));
    int differs = 0;
    // Only rank 0 has entries to compare. It measures each against its own and stops at the first
    // that differs, so one line is printed however many disagree.
    for (std::size_t r = 1; r < kernels.size() && differs == 0; r++) {
        if (kernels[r] == kernels[0]) continue;
        differs = 1;
        std::printf(
            "%s runs the kernel target %s (VANTOR_TARGET=%s), %s runs %s "
            "(VANTOR_TARGET=%s); every process must run the same one: give them one "
            "VANTOR_TARGET (mpirun -x VANTOR_TARGET)\n",
            rank_name(static_cast<int>(r), hosts).c_str(), kernels[r].c_str(), values[r].c_str(),
            rank_name(0, hosts).c_str(), kernels[0].c_str(), values[0].c_str());
    }
    MPI_Request r;
    // The other ranks still hold 0 here; the broadcast gives them rank 0's verdict, so that all
    // return the same status.
    MPI_Ibcast(&differs, 1, MPI_INT, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    return differs;
}

bool parse_timeout(const char* text, long long* value)
{
    *value = DEFAULT_TIMEOUT;
    bool ok = true;
    // Empty counts as unset, as scripts pass an empty value through.
    if (text != nullptr && *text != '\0') {
        *value = 0;
        for (const char* s = text; ok && *s; s++) {
            ok = *s >= '0' && *s <= '9';
            *value = *value * 10 + (*s - '0');
            // Checking the limit after each digit also bounds the arithmetic: the value is at most
            // 1000000 before the next digit, so it cannot overflow however long the text.
            // "1000001" passes at 100000 and is refused at its last digit.
            ok = ok && *value <= MAX_TIMEOUT;
        }
    }
    return ok;
}

// Collective. On a return of 1 the number in seconds is not to be used, since a refused text
// leaves a partial value there.
int read_timeout(const std::vector<std::string>& hosts, double* seconds)
{
    const char* text = std::getenv("VANTOR_MPI_TIMEOUT");
    long long value;
    const bool ok = parse_timeout(text, &value);
    std::string mine;
    if (!ok)
        mine = rank_name(world_rank(), hosts) + ": VANTOR_MPI_TIMEOUT=" + quoted(text) +
               " must be a whole number of seconds from 0 (no deadline) to " +
               std::to_string(MAX_TIMEOUT);
    *seconds = static_cast<double>(value);
    // A rank with a good value gets 1 as well when another's is bad, so they all stop together.
    return refuse_first(mine);
}

// Collective: the counts and masks of all ranks go to rank 0, which looks for two kinds of
// shortage, a rank with too few CPUs for its own team and a host whose ranks compete for the same
// CPUs. Neither stops the run.
std::string check_binding(int threads, const std::vector<std::string>& hosts)
{
    std::string mask;
    const Binding b = team_binding(threads, &mask);
    int mine[3] = {b.threads, b.cpus, b.online};
    const bool root = world_rank() == 0;
    // Three numbers a rank: for rank r, threads at 3r, allowed CPUs at 3r+1 and online CPUs at
    // 3r+2.
    std::vector<int> all(root ? 3 * hosts.size() : 0);
    MPI_Request r;
    MPI_Igather(mine, 3, MPI_INT, all.data(), 3, MPI_INT, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    const std::vector<std::string> masks = gather(mask);
    // Other ranks may leave only now, after taking part in both gathers.
    if (!root) return "";
    int short_of_cpus = 0;
    int lo[2] = {all[0], all[1]}, hi[2] = {all[0], all[1]};
    for (std::size_t r = 0; r < hosts.size(); r++) {
        const Binding rb{all[3 * r], all[3 * r + 1], all[3 * r + 2]};
        lo[0] = std::min(lo[0], rb.threads);
        hi[0] = std::max(hi[0], rb.threads);
        lo[1] = std::min(lo[1], rb.cpus);
        hi[1] = std::max(hi[1], rb.cpus);
        const std::string warning = binding_warning(rb, bind_advice(rb.threads));
        if (warning.empty()) continue;
        short_of_cpus++;
        (void)std::fprintf(stderr, "vantor-mpi: warning: %s: %s\n",
                           rank_name(static_cast<int>(r), hosts).c_str(), warning.c_str());
    }
    // The ranks of one host, each on at most its own CPUs, against the CPUs
    // their masks allow together: ranks unbound, or bound to the same cores,
    // share them.
    std::vector<std::string> seen;
    int crowded = 0;
    for (std::size_t r = 0; r < hosts.size(); r++) {
        // Each host is handled once, at its lowest rank, which is why the inner loop can start at
        // r.
        if (std::find(seen.begin(), seen.end(), hosts[r]) != seen.end()) continue;
        seen.push_back(hosts[r]);
        int ranks = 0, busy = 0, team = 0;
        std::string together;
        bool known = true;
        for (std::size_t q = r; q < hosts.size(); q++) {
            if (hosts[q] != hosts[r]) continue;
            ranks++;
            // A rank that lacks CPUs counts only for those it has, so its own shortage, warned of
            // above, does not by itself make the host look crowded.
            busy += std::min(all[3 * q], all[3 * q + 1]);
            team += all[3 * q];
            known = known && all[3 * q + 1] > 0;
            // Masks may differ in length; the union grows to the longest, the new places starting
            // as not allowed.
            if (masks[q].size() > together.size()) together.resize(masks[q].size(), '0');
            for (std::size_t c = 0; c < masks[q].size(); c++)
                if (masks[q][c] == '1') together[c] = '1';
        }
        const int cpus = static_cast<int>(std::count(together.begin(), together.end(), '1'));
        // Two ranks of 4 threads and 4 CPUs each make 8 busy. If their masks mark the same 4 CPUs,
        // 8 exceeds 4 and the host is crowded; with separate masks the union is 8 and it is not. A
        // host with a rank whose CPU count is not positive is left out, as is a lone rank.
        if (!known || ranks < 2 || busy <= cpus) continue;
        crowded++;
        (void)std::fprintf(stderr, "vantor-mpi: warning: %s: %s with %s in all share %s; %s\n",
                           hosts[r].c_str(), counted(ranks, "process", "processes").c_str(),
                           counted(team, "thread", "threads").c_str(),
                           counted(cpus, "CPU", "CPUs").c_str(),
                           crowded_advice(cpus, all[3 * r]).c_str());
    }
    const auto range = [](int a, int b) {
        return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    };
    // The upper end of the range decides the plural: "1 thread", but "1-4 threads".
    std::string line = "binding: " + range(lo[0], hi[0]) + (hi[0] == 1 ? " thread" : " threads") +
                       " and " + range(lo[1], hi[1]) + (hi[1] == 1 ? " CPU" : " CPUs") +
                       " per process, ";
    if (short_of_cpus == 0 && crowded == 0) return line + "a CPU for every thread";
    line += "fewer CPUs than threads on ";
    // Each host was entered in seen once, so its size is the number of distinct hosts.
    const int processes = static_cast<int>(hosts.size()), machines = static_cast<int>(seen.size());
    if (short_of_cpus > 0)
        line += std::to_string(short_of_cpus) + " of " + std::to_string(processes) + " processes";
    // The two shortages are counted in different units, processes and hosts, and either may appear
    // alone: "2 of 8 processes and on 1 of 2 hosts" when both occur.
    if (short_of_cpus > 0 && crowded > 0) line += " and on ";
    if (crowded > 0) line += std::to_string(crowded) + " of " + counted(machines, "host", "hosts");
    return line;
}

}  // namespace vantor_mpi
