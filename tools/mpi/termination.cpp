#include "termination.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>

namespace vantor_mpi {

namespace {

// Read by the handler: lock-free atomics and fixed text only.
std::atomic<long long> last_step{0}, all_steps{0};
std::atomic<bool> in_steps{false};
std::atomic<const char*> current_phase{"MPI_Init"};
const char* by = "SIGTERM";
struct sigaction previous {};

void append(char* line, std::size_t* used, std::size_t size, const char* text)
{
    for (; *text != '\0' && *used + 1 < size; text++) line[(*used)++] = *text;
}

void append_number(char* line, std::size_t* used, std::size_t size, long long n)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && count < 23);
    while (count > 0 && *used + 1 < size) line[(*used)++] = digits[--count];
}

extern "C" void on_termination(int sig)
{
    const int saved = errno;
    char line[256];
    std::size_t used = 0;
    append(line, &used, sizeof line, "vantor-mpi: stopped by ");
    append(line, &used, sizeof line, by);
    const long long step = last_step.load(), steps = all_steps.load();
    // A step is over once the next one waits for its halos, or the run has
    // gone on to a phase after the steps.
    const long long done = in_steps.load() ? step - 1 : step;
    if (steps > 0 && done > 0) {
        append(line, &used, sizeof line, " after step ");
        append_number(line, &used, sizeof line, done);
        append(line, &used, sizeof line, " of ");
        append_number(line, &used, sizeof line, steps);
    } else {
        append(line, &used, sizeof line, " in ");
        append(line, &used, sizeof line, current_phase.load());
    }
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);
    // The handler that was there (the temporaries' removal, or the default
    // end) gets the signal as soon as this one returns.
    (void)sigaction(sig, &previous, nullptr);
    (void)raise(sig);
    errno = saved;
}

}  // namespace

void note_step(long long step, long long steps)
{
    last_step = step;
    all_steps = steps;
    in_steps = true;
}

void note_phase(const char* phase)
{
    current_phase = phase;
    in_steps = false;
}

void catch_termination(int rank)
{
    if (rank != 0) return;
    const char* job = std::getenv("SLURM_JOB_ID");
    if (job != nullptr && *job != '\0') by = "the scheduler";
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGTERM, &sa, &previous);
}

}  // namespace vantor_mpi
