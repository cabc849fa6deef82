// Edge loading rate: writes an edge file of N edges (default 20,000,000)
// into a scratch folder, loads it with load_edges, and prints the rate in
// edges per second and the peak resident memory per stored edge.
//
//   load_bench [EDGES] [weighted|unweighted] [directed|undirected] [ROUNDS]
//
// The file is loaded ROUNDS times (default 2); the first load may read from
// disk, the later ones find the file in the page cache. Peak memory is the
// process's ru_maxrss, which includes the program itself and the read buffer
// besides the edge arrays.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "dazov_nrm.h"

namespace {

uint64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

// Ids spread over a million nodes, written as a generator of real networks
// would: one edge per line, ids of up to seven digits, weights with decimals.
bool write_edges(const std::string& path, uint64_t edges, bool weighted) {
  FILE* out = fopen(path.c_str(), "w");
  if (!out) return false;
  fprintf(out, "# load_bench edge file\n# src dst%s\n", weighted ? " weight" : "");
  uint64_t x = 88172645463325252ull;
  for (uint64_t j = 0; j < edges; ++j) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const unsigned src = static_cast<unsigned>(x % 1000000), dst = static_cast<unsigned>((x >> 32) % 1000000);
    if (weighted)
      fprintf(out, "%u %u %.4f\n", src, dst, static_cast<double>(x >> 40) / 16777216.0);
    else
      fprintf(out, "%u %u\n", src, dst);
  }
  return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t edges = argc > 1 ? strtoull(argv[1], nullptr, 10) : 20000000;
  const bool weighted = argc > 2 && strcmp(argv[2], "weighted") == 0;
  const bool directed = !(argc > 3 && strcmp(argv[3], "undirected") == 0);
  const int rounds = argc > 4 ? atoi(argv[4]) : 2;

  char dir[] = "/tmp/load_bench_XXXXXX";
  if (!mkdtemp(dir)) {
    printf("cannot create a scratch folder\n");
    return 1;
  }
  const std::string edge_path = std::string(dir) + "/edges.txt";
  const std::string config_path = std::string(dir) + "/para.txt";
  if (!write_edges(edge_path, edges, weighted)) {
    printf("cannot write [%s]\n", edge_path.c_str());
    return 1;
  }
  FILE* config = fopen(config_path.c_str(), "w+");
  fprintf(config, "[DATA_FILE]\n%s\n", edge_path.c_str());
  fflush(config);
  FILE* sizes = fopen(edge_path.c_str(), "r");
  fseek(sizes, 0, SEEK_END);
  const long file_bytes = ftell(sizes);
  fclose(sizes);

  double best = 0;
  uint64_t stored = 0;
  const uint64_t rss_before = peak_rss_bytes();
  for (int r = 0; r < rounds; ++r) {
    Graph graph;
    graph.layer_num = 1;
    graph.directed = directed ? 1 : 0;
    graph.weighted = weighted ? 1 : 0;
    graph.node_begin = 0;
    graph.node_end = 1000000;
    graph.node_num = 1000000;
    graph.edge_num.assign(1, edges);
    init_graph(graph);
    const double start = clock_seconds();
    load_edges(config, graph);
    const double seconds = clock_seconds() - start;
    const double rate = static_cast<double>(edges) / seconds;
    printf("round %d: %.3f s, %.1f million edges/s\n", r + 1, seconds, rate / 1e6);
    if (rate > best) best = rate;
    stored = graph.edge_num[0];
  }
  const uint64_t rss = peak_rss_bytes();
  printf("edges %zu (%s, %s), file %.1f MB, %.1f bytes/line\n", static_cast<size_t>(edges),
         weighted ? "weighted" : "unweighted", directed ? "directed" : "undirected", file_bytes / 1e6,
         static_cast<double>(file_bytes) / static_cast<double>(edges ? edges : 1));
  printf("best rate: %.1f million edges/s\n", best / 1e6);
  printf("peak memory: %.1f MB, %.2f bytes per stored edge (%.1f MB before loading)\n", rss / 1e6,
         static_cast<double>(rss) / static_cast<double>(stored ? stored : 1), rss_before / 1e6);
  fclose(config);
  unlink(edge_path.c_str());
  unlink(config_path.c_str());
  rmdir(dir);
  return 0;
}
