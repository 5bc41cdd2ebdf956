/*
 * Rank 0 alone opens and writes the JSON document, yet both entry points are collective: each ends
 * by giving every rank the same status, so the ranks go on or stop together. The driver opens the
 * target before it allocates the fields, so a refused path ends the job before the timed run.
 * After that run, each rank's context travels as JSON text to rank 0, which parses it back into
 * one array beside the parameters and figures.
 */
#include "mpi_results.h"
#include "deadline.h"
#include "ranks.h"

#include "driver.h"

#include <mpi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantor_mpi {

namespace {

int rank_of_world()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// The maximum lets one rank's failure win: 1 on rank 0 and 0 elsewhere gives 1 everywhere. Every
// rank must call it, or the others wait in the reduction.
int agreed(int status)
{
    MPI_Request r;
    MPI_Iallreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &r);
    complete(&r);
    return status;
}

// What one rank ran on: the part of the context that differs between ranks.
std::string rank_text(const RunContext& c, int rank)
{
    // With the replace handler, bytes that are not valid UTF-8 are substituted; the default would
    // throw on this rank while the others wait in the gather.
    return nlohmann::ordered_json{{"rank", rank},
                                  {"host", c.host},
                                  {"affinity_cpus", c.affinity_cpus},
                                  {"affinity_list", c.affinity_list},
                                  {"omp_max_threads", c.omp_max_threads},
                                  {"proc_bind", c.omp_proc_bind},
                                  {"places", c.omp_places},
                                  {"kernel_target", c.kernel_target}}
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int open_results(JsonTarget* t)
{
    const char* path = std::getenv("VANTOR_MPI_JSON");
    int status = 0;
    if (rank_of_world() == 0 && path != nullptr && path[0] != '\0')
        status = open_json(path, "vantor-mpi", t);
    return agreed(status);
}

int write_results(JsonTarget* t, const RunContext& c, const Parameters& p, const int dims[2],
                  const double times[3])
{
    const int rank = rank_of_world();
    int nprocs = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    // Only rank 0 opened a file, so its answer overwrites everyone's; otherwise the other ranks
    // would return here and rank 0 would wait for them in the gather.
    int writing = t->file != nullptr;
    MPI_Request r;
    MPI_Ibcast(&writing, 1, MPI_INT, 0, MPI_COMM_WORLD, &r);
    complete(&r);
    if (!writing) return 0;

    const std::vector<std::string> all = vantor_mpi::gather(rank_text(c, rank));
    int status = 0;
    if (rank == 0) {
        nlohmann::ordered_json ranks = nlohmann::ordered_json::array();
        for (const std::string& text : all) ranks.push_back(nlohmann::ordered_json::parse(text));
        nlohmann::ordered_json doc = result_document("vantor-mpi", c);
        // ordered_json keeps its members in a vector, so adding a key to doc may move them: this
        // reference is last used before doc["results"] is added.
        nlohmann::ordered_json& parameters = doc["parameters"] =
            parameters_json(p, p.num_threads, p.nreps);
        parameters["blocks"] = {p.n1_Tblock, p.n2_Tblock, p.n3_Tblock};
        parameters["processes"] = nprocs;
        parameters["process_grid_z_y"] = {dims[0], dims[1]};
        // Narrowed to float as for the printed report, so the file's throughput comes from the
        // same number.
        const float elapsed = static_cast<float>(times[0]);
        nlohmann::ordered_json run = {{"name", "vantor-mpi"}};
        run.update(rate_figures(
            {static_cast<double>(throughput_mpoints(elapsed, p.nreps, interior_points(&p)))}));
        run["time"] = figure_json("s", {static_cast<double>(elapsed)}, false);
        run["halo_exchange"] = figure_json("s", {times[1]}, false);
        run["halo_not_overlapped"] = figure_json("s", {times[2]}, false);
        doc["results"] = {{"variants", nlohmann::ordered_json::array({run})},
                          {"memory", memory_json(p)},
                          {"ranks", ranks}};
        status = write_json(t, doc, "vantor-mpi");
    }
    return agreed(status);
}

}  // namespace vantor_mpi
