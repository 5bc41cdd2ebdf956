/*
 * Turns option text into checked run values and weighs a run's arrays against the memory it may
 * use. parse_grid borrows the filler values of runnable, so that parameter_error judges the three
 * sizes alone. exceeds_memory takes its bound, and the words for where that bound came from, out
 * of memory_bytes. Bad option text goes to option_error, while too little memory is only reported
 * and returned, so the caller decides what follows.
 */
#include "run_options.h"

#include "driver.h"
#include "memory_limit.h"
#include "omp_env.h"
#include "text.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int thread_count(const std::string& option, const std::string& text)
{
    return whole_number(option, text, 1, max_threads());
}

int default_threads()
{
    return std::min(omp_get_num_procs(), max_threads());
}

Parameters runnable(const Parameters& grid)
{
    Parameters p = grid;
    p.num_threads = 1;
    p.nreps = 2;
    p.n1_Tblock = 16;
    p.n2_Tblock = 1;
    p.n3_Tblock = 1;
    return p;
}

Parameters parse_grid(const std::string& option, const std::string& text)
{
    const std::string what = option + " " + quoted(text);
    std::vector<std::string> parts = split(text, 'x');
    // One part means that no x was found, so commas are tried. A mix such as 64x64,64 splits into
    // two parts at the x and is refused below.
    if (parts.size() == 1) parts = split(text, ',');
    // Filled only as far as the test below succeeds, so the code after it relies on option_error
    // not returning.
    long long n[3];
    if (parts.size() != 3 || !whole(parts[0], 0, INT_MAX, &n[0]) ||
        !whole(parts[1], 0, INT_MAX, &n[1]) || !whole(parts[2], 0, INT_MAX, &n[2]))
        option_error(what + " is not N1xN2xN3 or N1,N2,N3 in whole numbers");
    Parameters p{};
    p.n1 = static_cast<std::size_t>(n[0]);
    p.n2 = static_cast<std::size_t>(n[1]);
    p.n3 = static_cast<std::size_t>(n[2]);
    // The filled copy is what gets checked. p itself goes back with nothing but its sizes set, and
    // the caller supplies the rest.
    const Parameters r = runnable(p);
    const std::string message = parameter_error(&r);
    if (!message.empty()) option_error(what + ": " + message);
    if (p.n1 <= 16 || p.n2 <= 16 || p.n3 <= 16)
        option_error(what + ": no interior point; every axis needs more than 16 points");
    std::size_t nbytes;
    if (!field_bytes(&p, &nbytes)) option_error(what + ": the fields do not fit 64 bits");
    return p;
}

std::uint64_t memory_bytes(bool* by_cgroup)
{
    // sysconf answers -1 for a value it cannot tell. Both are tested while still signed, since the
    // cast would make -1 a huge size.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::uint64_t memory =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : 0;
    const std::uint64_t limit = cgroup_memory_limit();
    // A limit of 0 means none is known. One equal to or above the RAM does not bind, so the
    // machine is then named as the bound.
    const bool cgroup = limit > 0 && (memory == 0 || limit < memory);
    if (by_cgroup != nullptr) *by_cgroup = cgroup;
    return cgroup ? limit : memory;
}

bool exceeds_memory(const char* program, const char* need, int count, std::size_t nbytes)
{
    bool by_cgroup = false;
    const double memory = static_cast<double>(memory_bytes(&by_cgroup));
    // The product is taken in double, where a large count times nbytes cannot wrap round to a
    // small number. Unknown memory refuses nothing.
    if (memory == 0 || count * static_cast<double>(nbytes) <= memory) return false;
    (void)std::fprintf(stderr, "%s: %s %d x %zu bytes, more than the %.0f bytes %s\n", program,
                       need, count, nbytes, memory,
                       by_cgroup ? "its memory cgroup allows" : "of this machine");
    return true;
}
