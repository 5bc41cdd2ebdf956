// vantor-mpi: the benchmark's wave on a grid split across MPI processes.
// This file holds the driver: the checks every rank agrees on, the
// allocation, the timed run, the report and the dump's trigger.
//
// Each process owns a box of interior points (all of x, a range of y rows, a
// range of z planes) and stores it with 8 halo layers on each side in the
// benchmark's own layout, so the benchmark's kernel advances it unchanged
// (decomposition.cpp). Halos of the newest field are exchanged before every
// step; the points that do not read them are computed while the messages
// travel (halo.cpp).
#include "deadline.h"
#include "kernel.h"
#include "decomposition.h"
#include "driver.h"
#include "omp_env.h"
#include "gather.h"
#include "halo.h"
#include "launcher.h"
#include "memory_limit.h"
#include "mpi_results.h"
#include "ranks.h"
#include "termination.h"
#include "vantor.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vantor_mpi;

// Whether the fields of every process on this one's host fit its memory
// and its memory cgroup's limit, which they share: each process's own check
// would let them touch more than it holds, and the OOM killer end them
// without a word.
bool fit_on_host(const Parameters& local, int rank)
{
    set_phase("the hosts' memory");
    guard("the hosts' memory");
    MPI_Comm host;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &host);
    unguard();
    std::size_t nbytes = 0;
    double together = field_bytes(&local, &nbytes) ? 3.0 * static_cast<double>(nbytes) : 0.0;
    MPI_Request r;
    MPI_Iallreduce(MPI_IN_PLACE, &together, 1, MPI_DOUBLE, MPI_SUM, host, &r);
    complete(&r);
    MPI_Comm_free(&host);
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    double memory =
        pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
    const auto limit = static_cast<double>(cgroup_memory_limit());
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
    return memory == 0 || together <= memory;
}

// Every rank decides each question alike; taking the worst answer anyway
// keeps a rank that saw otherwise from leaving the others waiting.
int agree(int status)
{
    MPI_Request r;
    MPI_Iallreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &r);
    complete(&r);
    return status;
}

// A halo wait above this many seconds plus this many of the run's mean
// steps is not load: a rank or a link stalled. On the test cluster the
// longest healthy waits were 0.2 s, and 1.9 s with a CPU hog for every core.
constexpr double STALL_SECONDS = 3.0;
constexpr double STALL_STEPS = 4.0;

// The timed steps' halo waits of every rank: rank 0 prints the median and
// the longest, and warns when the longest is a stall. Collective.
void report_waits(const Exchange& x, const std::vector<std::string>& hosts, double step_seconds)
{
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const bool root = rank == 0;
    double mine[3] = {x.longest, static_cast<double>(x.longest_step),
                      static_cast<double>(x.longest_peer)};
    std::vector<double> all(root ? 3 * hosts.size() : 0);
    std::vector<long long> waits(WAIT_BUCKETS);
    MPI_Request r[2];
    MPI_Igather(mine, 3, MPI_DOUBLE, all.data(), 3, MPI_DOUBLE, 0, MPI_COMM_WORLD, &r[0]);
    MPI_Ireduce(x.waits, waits.data(), WAIT_BUCKETS, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD,
                &r[1]);
    await(2, r);
    if (!root) return;
    if (std::all_of(waits.begin(), waits.end(), [](long long n) { return n == 0; })) {
        std::printf("halo waits: none, no timed steps\n");
        return;
    }
    std::size_t worst = 0;
    for (std::size_t q = 1; q < hosts.size(); q++)
        if (all[3 * q] > all[3 * worst]) worst = q;
    const double median = median_wait(waits.data());
    const std::string who = rank_name(static_cast<int>(worst), hosts);
    const long long step = static_cast<long long>(all[3 * worst + 1]);
    const int peer = static_cast<int>(all[3 * worst + 2]);
    std::printf("halo waits: median %.3f ms, longest %.3f ms (%s, step %lld)\n", median * 1e3,
                all[3 * worst] * 1e3, who.c_str(), step);
    // The rank waited for is the one to look at, the waiter only where it was seen.
    const std::string waited_for =
        peer >= 0 && peer < static_cast<int>(hosts.size()) ? " for " + rank_name(peer, hosts) : "";
    if (all[3 * worst] > STALL_SECONDS + STALL_STEPS * step_seconds)
        (void)std::fprintf(stderr,
                           "vantor-mpi: warning: a halo wait of %.2f s%s, by %s in step %lld, the "
                           "median %.3f ms: a rank or a link stalled, and the figures include "
                           "it\n",
                           all[3 * worst], waited_for.c_str(), who.c_str(), step, median * 1e3);
}

// Every rank's longest wait outside the timed steps: rank 0 warns when the
// longest is a stall, naming the rank that waited and where. Collective.
void report_stalls(const std::vector<std::string>& hosts)
{
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::string place;
    double mine = longest_wait(&place);
    std::vector<double> all(rank == 0 ? hosts.size() : 0);
    MPI_Request r;
    MPI_Igather(&mine, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    const std::vector<std::string> places = gather(place);
    if (rank != 0) return;
    const auto worst =
        static_cast<std::size_t>(std::max_element(all.begin(), all.end()) - all.begin());
    if (all[worst] <= STALL_SECONDS) return;
    (void)std::fprintf(stderr,
                       "vantor-mpi: warning: %s waited %.2f s in %s: a rank or a link stalled "
                       "outside the timed steps, which the figures do not include\n",
                       rank_name(static_cast<int>(worst), hosts).c_str(), all[worst],
                       places[worst].c_str());
}

int benchmark(int argc, char** argv, int nprocs, int provided, std::vector<std::string>& hosts)
{
    enable_flush_to_zero();
    if (agree(provided < MPI_THREAD_FUNNELED)) {
        std::printf("The MPI library does not support MPI_THREAD_FUNNELED\n");
        return 1;
    }
    // Hosts may differ in their environment, their CPU and their binding:
    // each rank checks its own, and rank 0 names the first that fails.
    hosts = host_names();
    set_hosts(&hosts);
    if (check_target(hosts) != 0) return 1;
    double timeout;
    if (read_timeout(hosts, &timeout) != 0) return 1;
    set_deadline(timeout);
    Parameters p;
    if (int status = agree(parse_parameters(argc, argv, &p))) return status;
    int dims[2];
    if (int status = agree(choose_grid(p, nprocs, dims))) return status;
    RunContext context = collect_context();
    JsonTarget json;
    if (int status = open_results(&json)) return status;
    DumpTarget dump_file;
    if (int status = open_dump(&dump_file)) return status;
    remove_when_ending(json.out.partial, dump_file.file.partial);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    catch_termination(rank);
    print_parameters(&p);
    (void)std::fflush(nullptr);
    const std::string binding = check_binding(p.num_threads, hosts);
    const std::string keepalive = keepalive_warning();
    if (rank == 0 && !keepalive.empty())
        (void)std::fprintf(stderr, "vantor-mpi: warning: %s; %s\n", keepalive.c_str(),
                           keepalive_advice().c_str());
    const std::string per_task = cpus_per_task_warning(p.num_threads);
    if (rank == 0 && !per_task.empty())
        (void)std::fprintf(stderr, "vantor-mpi: warning: %s\n", per_task.c_str());

    // All reach the process grid's blocking call together: one that went on
    // into it would send no notices and be named beside a rank that stalled.
    set_phase("the process grid");
    (void)agree(0);
    guard("the process grid");
    Subdomain d = place(p, dims);
    unguard();
    Parameters largest = p;
    largest.n2 = share(p.n2, dims[1], 0).count + std::size_t{2} * HALO;
    largest.n3 = share(p.n3, dims[0], 0).count + std::size_t{2} * HALO;
    std::printf("allocating prev, next and vel: total %g Mbytes\n", fields_mbytes(&p));
    std::printf("per process: %g Mbytes (largest subdomain %zu x %zu x %zu, halos included)\n",
                fields_mbytes(&largest), largest.n1, largest.n2, largest.n3);
    (void)std::fflush(nullptr);

    float *prev_base = nullptr, *next_base = nullptr, *vel_base = nullptr;
    std::size_t nbytes = 0;
    int failed = !fit_on_host(d.local, rank) ||
                 !reserve_fields(&d.local, &prev_base, &next_base, &vel_base, &nbytes);
    set_phase("the allocation agreement");
    MPI_Request agreed;
    MPI_Iallreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &agreed);
    complete(&agreed);
    if (failed) {
        std::printf("couldn't allocate CPU memory on %d of %d processes\n", failed, nprocs);
        std::printf("  TEST FAILED!\n");
        (void)std::fflush(nullptr);
        release_fields(prev_base, next_base, vel_base);
        MPI_Comm_free(&d.cart);
        return 255;
    }
    initialize_local(p, d);

    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    int status = 0;
    {
        Exchange x(d);
        x.steps = 2LL + p.nreps;
        run(x, coeff, 2);
        x.seconds = x.blocked = 0.0;

        set_phase("the barrier before the timed steps");
        MPI_Request r;
        MPI_Ibarrier(MPI_COMM_WORLD, &r);
        complete(&r);
        const double wstart = MPI_Wtime();
        x.timed = true;
        run(x, coeff, p.nreps);
        x.timed = false;
        double times[3] = {MPI_Wtime() - wstart, x.seconds, x.blocked};
        set_phase("the final reductions");
        MPI_Iallreduce(MPI_IN_PLACE, times, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD, &r);
        complete(&r);

        const float elapsed_time = static_cast<float>(times[0]);
        print_report(elapsed_time, throughput_mpoints(elapsed_time, p.nreps, interior_points(&p)));
        std::printf(
            "processes: %d x %d (z x y), halo exchange: %8.2f sec (%.2f sec not "
            "overlapped)\n",
            dims[0], dims[1], times[1], times[2]);
        report_waits(x, hosts, times[0] / (p.nreps > 0 ? p.nreps : 1));
        std::printf("%s\n", binding.c_str());
        std::printf("kernel: %s\n", kernel_target());
        (void)std::fflush(nullptr);
        finish_context(&context);
        set_phase("the result file");
        status = write_results(&json, context, p, dims, times);
        remove_when_ending("", dump_file.file.partial);

        // Debugging aid: the gathered fields, for comparison with one process.
        set_phase("the dump");
        int dumping = dump_file.file.name.empty() ? 0 : 1;
        MPI_Ibcast(&dumping, 1, MPI_INT, 0, MPI_COMM_WORLD, &r);
        complete(&r);
        if (dumping != 0) {
            const int dumped = dump(&dump_file, p, d, x.row);
            if (dumped != 0) status = dumped;
        }
    }
    set_phase("the end of the run");
    report_stalls(hosts);
    release_fields(prev_base, next_base, vel_base);
    MPI_Comm_free(&d.cart);
    return status;
}

int mpi_main(int argc, char** argv)
{
    if (int status = check_omp_environment(stdout, "")) return status;
    start_watchdog();
    int provided = MPI_THREAD_SINGLE;
    guard("MPI_Init");
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    unguard();
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    // Every rank goes through the same checks and messages; only rank 0's are shown.
    if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr)
        MPI_Abort(MPI_COMM_WORLD, 1);
    set_phase("the start-up checks");
    open_notices();
    std::vector<std::string> hosts;  // the watchdog names them up to the end
    const int status = benchmark(argc, argv, nprocs, provided, hosts);
    close_notices();
    guard("MPI_Finalize");
    MPI_Finalize();
    // No rank can hear of another's wait any more: each tells its own.
    const double finalize = unguard();
    if (finalize > STALL_SECONDS && !hosts.empty())
        (void)std::fprintf(stderr,
                           "vantor-mpi: warning: %s waited %.2f s in MPI_Finalize: a rank or a "
                           "link stalled as the job ended\n",
                           rank_name(rank, hosts).c_str(), finalize);
    stop_watchdog();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return guarded_main("vantor-mpi", stdout, mpi_main, argc, argv);
}
