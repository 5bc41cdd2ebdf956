// vantor-mpi's one deadline: the wait loop every phase shares, the notices
// that tell a stalled rank from one that only waits for it, and the
// watchdog thread for the calls that block.
#include "deadline.h"

#include "launcher.h"
#include "ranks.h"
#include "termination.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vantor_mpi {

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wait past this long sleeps between its tests, so a stalled job does not
// keep a core busy; a healthy one never waits as long.
constexpr double BACK_OFF_SECONDS = 1.0;
constexpr auto BACK_OFF_SLEEP = std::chrono::microseconds(200);

const int NOTICE = 1;  // a notice's content: only its sender and arrival matter

struct State {
    double timeout = DEFAULT_TIMEOUT;  // written by the main thread under `lock`
    const std::vector<std::string>* hosts = nullptr;
    const char* phase = "MPI_Init";
    int rank = -1, size = 0;
    MPI_Comm notices = MPI_COMM_NULL;
    MPI_Request incoming = MPI_REQUEST_NULL;
    int inbox = 0;
    std::vector<double> heard;  // by rank: when its last notice arrived
    std::string mpirun_note;    // keepalive_warning(), for the watchdog's line
    // The watchdog thread's.
    std::mutex lock;
    std::condition_variable wake;
    std::thread watchdog;
    bool watching = false;
    const char* guarded = nullptr;  // the blocking call under way, if any
    double guarded_since = 0.0;
    // The longest wait outside the timed steps, and where it was.
    double longest = 0.0;
    std::string longest_where;
    std::string unfinished[2];  // files to remove when this rank ends the job
    int last_awaited = -1;      // the rank the last long wait waited for last
};

State& state()
{
    static State s;
    return s;
}

int own_rank()
{
    State& s = state();
    if (s.rank >= 0) return s.rank;
    // Before MPI_Init, the launcher's word for it: mpirun's, or that of
    // PMIx, which srun sets too.
    const char* env = std::getenv("OMPI_COMM_WORLD_RANK");
    if (env == nullptr) env = std::getenv("PMIX_RANK");
    return env != nullptr ? static_cast<int>(std::strtol(env, nullptr, 10)) : 0;
}

std::string who(int rank)
{
    State& s = state();
    if (s.hosts != nullptr && rank >= 0 && rank < static_cast<int>(s.hosts->size()))
        return rank_name(rank, *s.hosts);
    if (rank != own_rank()) return "rank " + std::to_string(rank);
    char name[256] = {};
    (void)gethostname(name, sizeof name - 1);
    return "rank " + std::to_string(rank) + " (" + printable(name) + ")";
}

// The first steps, which warm up and are not timed.
constexpr long long WARM_UP_STEPS = 2;

void note_wait(double seconds, const std::string& place)
{
    State& s = state();
    if (seconds <= s.longest) return;
    s.longest = seconds;
    s.longest_where = place;
}

std::string where(long long step, long long steps)
{
    if (step <= 0) return state().phase;
    return "step " + std::to_string(step) + " of " + std::to_string(steps) +
           " (the first 2 warm up)";
}

// Every notice that has arrived, its sender's time noted.
void drain()
{
    State& s = state();
    while (s.incoming != MPI_REQUEST_NULL) {
        int arrived = 0;
        MPI_Status status;
        MPI_Test(&s.incoming, &arrived, &status);
        if (arrived == 0) return;
        const int from = status.MPI_SOURCE;
        if (from >= 0 && from < s.size) s.heard[static_cast<std::size_t>(from)] = now();
        MPI_Irecv(&s.inbox, 1, MPI_INT, MPI_ANY_SOURCE, 0, s.notices, &s.incoming);
    }
}

void send_notices()
{
    State& s = state();
    if (s.notices == MPI_COMM_NULL) return;
    for (int r = 0; r < s.size; r++) {
        if (r == s.rank) continue;
        MPI_Request sent;
        MPI_Isend(&NOTICE, 1, MPI_INT, r, 0, s.notices, &sent);
        // Nobody waits for a notice: it completes on its own, or with the job.
        MPI_Request_free(&sent);
    }
}

// A rank that sent a notice within the last half deadline is waiting itself.
bool waiting(int rank)
{
    const State& s = state();
    return rank >= 0 && rank < static_cast<int>(s.heard.size()) &&
           s.heard[rank] >= now() - s.timeout / 2;
}

std::string names(const std::vector<int>& ranks)
{
    std::string text;
    for (const int r : ranks) text += (text.empty() ? "" : ", ") + who(r);
    return text;
}

[[noreturn]] void give_up(double waited, const std::string& awaited, const char* what,
                          const std::string& place)
{
    State& s = state();
    std::string line = who(own_rank()) + " waited ";
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%.1f s", waited);
    line += seconds;
    if (what != nullptr) line += std::string(" for ") + what + " from " + awaited;
    else if (!awaited.empty()) line += " for " + awaited;
    line += " in " + place +
            ", VANTOR_MPI_TIMEOUT=" + std::to_string(static_cast<long long>(s.timeout)) +
            "; ending the job";
    (void)std::fprintf(stderr, "vantor-mpi: %s\n", line.c_str());
    if (!s.mpirun_note.empty())
        (void)std::fprintf(stderr, "vantor-mpi: mpirun may stay behind: %s\n",
                           s.mpirun_note.c_str());
    (void)std::fflush(stderr);
    // MPI_Abort ends the process without its clean-up.
    for (const std::string& f : s.unfinished)
        if (!f.empty()) (void)unlink(f.c_str());
    MPI_Abort(MPI_COMM_WORLD, WATCHDOG_STATUS);
    std::abort();  // not reached: MPI_Abort ends the process
}

// The ranks at the other end of the unfinished requests, receives first: a
// send is stuck only behind a receiver that is. Finished requests are
// released on the way. Without peers, every other rank.
std::vector<int> awaited_ranks(int count, MPI_Request* req, const int* peers, const bool* sends)
{
    const State& s = state();
    std::vector<int> ranks;
    if (peers == nullptr) {
        for (int r = 0; r < s.size; r++)
            if (r != s.rank) ranks.push_back(r);
        return ranks;
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < count; i++) {
            const bool send = sends != nullptr && sends[i];
            if (send != (pass == 1) || peers[i] == MPI_PROC_NULL) continue;
            int done = 0;
            MPI_Test(&req[i], &done, MPI_STATUS_IGNORE);
            if (done == 0 && std::find(ranks.begin(), ranks.end(), peers[i]) == ranks.end())
                ranks.push_back(peers[i]);
        }
    }
    return ranks;
}

void watch()
{
    State& s = state();
    std::unique_lock<std::mutex> held(s.lock);
    double last = now();
    while (s.watching) {
        s.wake.wait_for(held, std::chrono::milliseconds(100));
        const double t = now();
        if (t - last > FROZEN_SECONDS) s.guarded_since = t;  // this rank was not running
        last = t;
        if (s.guarded == nullptr || s.timeout <= 0.0 || t - s.guarded_since < s.timeout) continue;
        // The main thread is inside MPI, which only it may call here: the
        // line, then this process's end, which mpirun turns into the job's.
        char waited[32];
        (void)std::snprintf(waited, sizeof waited, "%.1f", t - s.guarded_since);
        std::string line =
            "vantor-mpi: " + who(own_rank()) + " waited " + waited + " s in " + s.guarded +
            ", VANTOR_MPI_TIMEOUT=" + std::to_string(static_cast<long long>(s.timeout)) +
            "; ending the job\n";
        if (!s.mpirun_note.empty())
            line += "vantor-mpi: mpirun may stay behind: " + s.mpirun_note + "\n";
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
        (void)std::fflush(stderr);
        for (const std::string& f : s.unfinished)
            if (!f.empty()) (void)unlink(f.c_str());
        _exit(WATCHDOG_STATUS);
    }
}

}  // namespace

double local_timeout()
{
    long long value = DEFAULT_TIMEOUT;
    if (!parse_timeout(std::getenv("VANTOR_MPI_TIMEOUT"), &value)) value = DEFAULT_TIMEOUT;
    return static_cast<double>(value);
}

void set_deadline(double seconds)
{
    State& s = state();
    const std::lock_guard<std::mutex> held(s.lock);
    s.timeout = seconds;
    s.mpirun_note = keepalive_warning();
}

double deadline()
{
    return state().timeout;
}

void set_hosts(const std::vector<std::string>* hosts)
{
    State& s = state();
    const std::lock_guard<std::mutex> held(s.lock);
    s.hosts = hosts;
    if (hosts != nullptr) s.mpirun_note = keepalive_warning();
}

void set_phase(const char* phase)
{
    state().phase = phase;
    note_phase(phase);
}

void open_notices()
{
    State& s = state();
    {
        const std::lock_guard<std::mutex> held(s.lock);
        MPI_Comm_rank(MPI_COMM_WORLD, &s.rank);
        MPI_Comm_size(MPI_COMM_WORLD, &s.size);
    }
    s.heard.assign(static_cast<std::size_t>(s.size), -1e300);
    MPI_Comm notices;
    MPI_Request r;
    MPI_Comm_idup(MPI_COMM_WORLD, &notices, &r);
    complete(&r);
    s.notices = notices;
    MPI_Irecv(&s.inbox, 1, MPI_INT, MPI_ANY_SOURCE, 0, s.notices, &s.incoming);
}

void close_notices()
{
    State& s = state();
    if (s.incoming != MPI_REQUEST_NULL) {
        MPI_Cancel(&s.incoming);
        MPI_Wait(&s.incoming, MPI_STATUS_IGNORE);  // a cancelled receive completes at once
    }
    if (s.notices != MPI_COMM_NULL) MPI_Comm_free(&s.notices);
}

void await(int count, MPI_Request* req, const int* peers, const bool* sends, const char* what,
           long long step, long long steps)
{
    State& s = state();
    if (step > 0) note_step(step, steps);
    int done = 0;
    MPI_Testall(count, req, &done, MPI_STATUSES_IGNORE);
    if (done != 0) return;
    const bool bounded = s.timeout > 0.0;  // else only the sleeps between tests
    const double quarter = s.timeout / 4;
    double start = now(), last = start, next_notice = start + quarter;
    bool second_round = false;
    s.last_awaited = -1;
    while (true) {
        MPI_Testall(count, req, &done, MPI_STATUSES_IGNORE);
        if (done != 0) {
            // The timed steps' waits are the halo report's.
            if (step <= WARM_UP_STEPS) note_wait(now() - start, where(step, steps));
            return;
        }
        const double t = now();
        if (t - start > BACK_OFF_SECONDS) {
            std::this_thread::sleep_for(BACK_OFF_SLEEP);
            // A long wait: the peer still unheard from is the one it waits for.
            if (peers != nullptr) {
                const std::vector<int> pending = awaited_ranks(count, req, peers, sends);
                if (!pending.empty()) s.last_awaited = pending.front();
            }
        }
        if (!bounded) continue;
        if (t - last > FROZEN_SECONDS) {
            (void)std::fprintf(stderr,
                               "vantor-mpi: warning: %s did not run for %.1f s (stopped, its host "
                               "frozen or overloaded) while waiting in %s; its deadline starts "
                               "again\n",
                               who(own_rank()).c_str(), t - last, where(step, steps).c_str());
            (void)std::fflush(stderr);
            start = t;
            next_notice = t + quarter;
            second_round = false;
        }
        last = t;
        if (t >= next_notice) {
            send_notices();
            next_notice += quarter;
        }
        if (t - start >= s.timeout * (second_round ? 2 : 1)) {
            drain();
            const std::vector<int> ranks = awaited_ranks(count, req, peers, sends);
            std::vector<int> suspects;
            for (const int r : ranks)
                if (!waiting(r)) suspects.push_back(r);
            if (!suspects.empty()) give_up(t - start, names(suspects), what, where(step, steps));
            // Each one waits itself: the rank they wait for is named by
            // those next to it, and their end of the job reaches this one.
            // Should it not, this one ends it a deadline later.
            if (second_round && peers == nullptr)
                give_up(t - start, "", what, where(step, steps) + ", every other rank waiting too");
            const char* also = ranks.size() == 1 ? ", itself waiting," : ", each itself waiting,";
            if (second_round) give_up(t - start, names(ranks) + also, what, where(step, steps));
            second_round = true;
        }
    }
}

void complete(MPI_Request* req)
{
    await(1, req);
}

void start_watchdog()
{
    State& s = state();
    s.timeout = local_timeout();
    s.mpirun_note = keepalive_warning();
    s.watching = true;
    s.watchdog = std::thread(watch);
}

void guard(const char* phase)
{
    State& s = state();
    const std::lock_guard<std::mutex> held(s.lock);
    s.guarded = phase;
    s.guarded_since = now();
}

double unguard()
{
    State& s = state();
    const std::lock_guard<std::mutex> held(s.lock);
    const double waited = now() - s.guarded_since;
    if (s.guarded != nullptr) note_wait(waited, s.guarded);
    s.guarded = nullptr;
    return waited;
}

int last_awaited()
{
    return state().last_awaited;
}

void remove_when_ending(const std::string& result, const std::string& dump)
{
    State& s = state();
    const std::lock_guard<std::mutex> held(s.lock);
    s.unfinished[0] = result;
    s.unfinished[1] = dump;
}

double longest_wait(std::string* place)
{
    const State& s = state();
    *place = s.longest_where;
    return s.longest;
}

void stop_watchdog()
{
    State& s = state();
    {
        const std::lock_guard<std::mutex> held(s.lock);
        s.watching = false;
    }
    s.wake.notify_all();
    if (s.watchdog.joinable()) s.watchdog.join();
}

namespace {

// Seconds mpirun's keepalive takes to find a dead link (idle time, then
// probes), or -1 when it is not set.
long long keepalive_seconds()
{
    const char* names[3] = {"OMPI_MCA_oob_tcp_keepalive_time", "OMPI_MCA_oob_tcp_keepalive_intvl",
                            "OMPI_MCA_oob_tcp_keepalive_probes"};
    long long value[3];
    for (int i = 0; i < 3; i++) {
        const char* text = std::getenv(names[i]);
        if (text == nullptr || *text == '\0' || !parse_timeout(text, &value[i])) return -1;
    }
    return value[0] + value[1] * value[2];
}

bool spans_hosts()
{
    const State& s = state();
    if (s.hosts == nullptr) {
        // Before the ranks have told their hosts, the launcher's count.
        const char* nodes = std::getenv("OMPI_MCA_orte_num_nodes");
        return nodes != nullptr && std::strtol(nodes, nullptr, 10) > 1;
    }
    std::vector<std::string> distinct(*s.hosts);
    std::sort(distinct.begin(), distinct.end());
    return std::unique(distinct.begin(), distinct.end()) - distinct.begin() > 1;
}

}  // namespace

std::string keepalive_warning()
{
    const State& s = state();
    // Without mpirun, srun and the hosts' slurmd end the job.
    if (under_srun() || !spans_hosts()) return "";
    const long long found = keepalive_seconds();
    if (found < 0)
        return "the job spans hosts and mpirun has no keepalive on its links to their daemons "
               "(OMPI_MCA_oob_tcp_keepalive_* unset), so it cannot tell a dead link, and the end "
               "of the job it sends into one waits for good";
    if (s.timeout <= 0.0 || static_cast<double>(found) < s.timeout) return "";
    return "mpirun's keepalive finds a dead link to another host after " + std::to_string(found) +
           " s, not before VANTOR_MPI_TIMEOUT=" +
           std::to_string(static_cast<long long>(s.timeout)) +
           ", and the end of the job that a rank sends first waits in that link for good";
}

std::string keepalive_advice()
{
    const long long t = static_cast<long long>(state().timeout), found = keepalive_seconds();
    // 30 s idle, then 4 probes 5 s apart: a dead link found in 50 s, a blip
    // of a few seconds survived. A shorter deadline needs one within it.
    long long idle = 30, interval = 5;
    if (t > 0 && t <= idle + 4 * interval) {
        idle = t / 2;
        interval = t / 10;
    }
    const std::string options = "--mca oob_tcp_keepalive_time " + std::to_string(idle) +
                                " --mca oob_tcp_keepalive_intvl " + std::to_string(interval) +
                                " --mca oob_tcp_keepalive_probes 4";
    const std::string above = std::to_string(found < 0 ? 50 : found);
    if (idle < 1 || interval < 1)
        return found < 0 ? "add --mca oob_tcp_keepalive_time 30 --mca oob_tcp_keepalive_intvl 5 "
                           "--mca oob_tcp_keepalive_probes 4 to mpirun's command line and raise "
                           "VANTOR_MPI_TIMEOUT above 50"
                         : "raise VANTOR_MPI_TIMEOUT above " + above;
    if (found < 0) return "add " + options + " to mpirun's command line";
    return "add " + options + " to mpirun's command line, or raise VANTOR_MPI_TIMEOUT above " +
           above;
}

}  // namespace vantor_mpi
