// vantor-mpi's start-up checks that depend on a rank's host: its environment,
// its CPU, its binding. Each rank judges itself; rank 0 gathers the verdicts
// and names the first rank that fails, so the message says where to look.
#include "ranks.h"

#include "binding.h"
#include "driver.h"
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
    const std::vector<std::string> all = gather(mine);
    int failed = mine.empty() ? 0 : 1;
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    const auto first = std::find_if(all.begin(), all.end(),
                                    [](const std::string& s) { return !s.empty(); });
    if (first != all.end()) {
        std::printf("%s", first->c_str());
        if (failed > 1)
            std::printf(" (and on %s)", counted(failed - 1, "more process", "more processes").c_str());
        std::printf("\n");
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

std::vector<std::string> gather(const std::string& mine)
{
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const bool root = world_rank() == 0;
    int length = static_cast<int>(mine.size());
    std::vector<int> lengths(root ? size : 0), offsets(root ? size : 0);
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::size_t total = 0;
    for (int r = 0; r < static_cast<int>(lengths.size()); r++) {
        offsets[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(lengths[r]);
    }
    std::vector<char> all(total + 1);
    MPI_Gatherv(mine.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(),
                MPI_CHAR, 0, MPI_COMM_WORLD);
    std::vector<std::string> out;
    out.reserve(lengths.size());
    for (int r = 0; r < static_cast<int>(lengths.size()); r++)
        out.emplace_back(all.data() + offsets[r], static_cast<std::size_t>(lengths[r]));
    return out;
}

std::vector<std::string> host_names()
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(name, &length);
    // Printed in messages: nothing that could end a line or reach the terminal.
    for (int i = 0; i < length; i++)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) name[i] = '?';
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::vector<char> all(static_cast<std::size_t>(size) * MPI_MAX_PROCESSOR_NAME);
    MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                  MPI_CHAR, MPI_COMM_WORLD);
    std::vector<std::string> hosts;
    hosts.reserve(static_cast<std::size_t>(size));
    for (int r = 0; r < size; r++) {
        const char* p = all.data() + static_cast<std::size_t>(r) * MPI_MAX_PROCESSOR_NAME;
        hosts.emplace_back(p, strnlen(p, MPI_MAX_PROCESSOR_NAME));
    }
    return hosts;
}

std::string rank_name(int rank, const std::vector<std::string>& hosts)
{
    return "rank " + std::to_string(rank) + " (" + hosts[static_cast<std::size_t>(rank)] + ")";
}

int check_target(const std::vector<std::string>& hosts)
{
    const int rank = world_rank();
    const char* name = std::getenv("VANTOR_TARGET");
    const std::string error = use_requested_target();
    std::string mine;
    if (!error.empty()) {
        // The benchmark's reason and choices, this rank's value quoted.
        const std::size_t reason = error.find(" is not ");
        mine = rank_name(rank, hosts) + ": VANTOR_TARGET=" + quoted(name) +
               (reason == std::string::npos ? ": " + error : error.substr(reason));
    }
    if (refuse_first(mine)) return 1;

    // One kernel for every rank, or the figures mix two.
    const std::vector<std::string> kernels = gather(kernel_target());
    const std::vector<std::string> values = gather(quoted(name));
    int differs = 0;
    for (std::size_t r = 1; r < kernels.size() && differs == 0; r++) {
        if (kernels[r] == kernels[0]) continue;
        differs = 1;
        std::printf("%s runs the kernel target %s (VANTOR_TARGET=%s), %s runs %s "
                    "(VANTOR_TARGET=%s); every process must run the same one: give them one "
                    "VANTOR_TARGET (mpirun -x VANTOR_TARGET)\n",
                    rank_name(static_cast<int>(r), hosts).c_str(), kernels[r].c_str(),
                    values[r].c_str(), rank_name(0, hosts).c_str(), kernels[0].c_str(),
                    values[0].c_str());
    }
    MPI_Bcast(&differs, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return differs;
}

int read_timeout(const std::vector<std::string>& hosts, double* seconds)
{
    const char* text = std::getenv("VANTOR_MPI_TIMEOUT");
    long long value = DEFAULT_TIMEOUT;
    bool ok = true;
    // Empty counts as unset, as scripts pass an empty value through.
    if (text != nullptr && *text != '\0') {
        value = 0;
        for (const char* s = text; ok && *s; s++) {
            ok = *s >= '0' && *s <= '9';
            value = value * 10 + (*s - '0');
            ok = ok && value <= MAX_TIMEOUT;
        }
    }
    std::string mine;
    if (!ok)
        mine = rank_name(world_rank(), hosts) + ": VANTOR_MPI_TIMEOUT=" + quoted(text) +
               " must be a whole number of seconds from 0 (no deadline) to " +
               std::to_string(MAX_TIMEOUT);
    *seconds = static_cast<double>(value);
    return refuse_first(mine);
}

std::string check_binding(int threads, const std::vector<std::string>& hosts)
{
    const Binding b = team_binding(threads);
    int mine[3] = {b.threads, b.cpus, b.online};
    const bool root = world_rank() == 0;
    std::vector<int> all(root ? 3 * hosts.size() : 0);
    MPI_Gather(mine, 3, MPI_INT, all.data(), 3, MPI_INT, 0, MPI_COMM_WORLD);
    if (!root) return "";
    int short_of_cpus = 0;
    int lo[2] = {all[0], all[1]}, hi[2] = {all[0], all[1]};
    for (std::size_t r = 0; r < hosts.size(); r++) {
        const Binding rb{all[3 * r], all[3 * r + 1], all[3 * r + 2]};
        lo[0] = std::min(lo[0], rb.threads);
        hi[0] = std::max(hi[0], rb.threads);
        lo[1] = std::min(lo[1], rb.cpus);
        hi[1] = std::max(hi[1], rb.cpus);
        const std::string warning = binding_warning(
            rb, "start the ranks with --bind-to none, or --map-by slot:PE=" +
                    std::to_string(rb.threads) + " --bind-to core");
        if (warning.empty()) continue;
        short_of_cpus++;
        (void)std::fprintf(stderr, "vantor-mpi: warning: %s: %s\n",
                           rank_name(static_cast<int>(r), hosts).c_str(), warning.c_str());
    }
    const auto range = [](int a, int b) {
        return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    };
    std::string line = "binding: " + range(lo[0], hi[0]) + (hi[0] == 1 ? " thread" : " threads") +
                       " and " + range(lo[1], hi[1]) + (hi[1] == 1 ? " CPU" : " CPUs") +
                       " per process, ";
    if (short_of_cpus == 0)
        line += "a CPU for every thread";
    else
        line += "fewer CPUs than threads on " + std::to_string(short_of_cpus) + " of " +
                std::to_string(hosts.size()) + " processes";
    return line;
}

}  // namespace vantor_mpi
