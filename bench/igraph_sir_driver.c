/* Times igraph's SIR simulation (igraph_sir, public C API of Debian's libigraph-dev) on an edge file,
 * for bench/small_networks.py. Only the igraph_sir call is timed, as the program's "simulation time cost"
 * times only its rounds: reading the file and building the graph are left out.
 *
 * usage: igraph_sir_driver EDGE_FILE NODES BETA GAMMA ROUNDS SEED
 * prints: events E seconds S rounds R mean_recovered M
 * An event is one infection or one recovery: each entry of a round's times vector after the first.
 * An error of igraph (it can refuse a rounding-negative rate sum, seed-dependent) exits with status 3 instead
 * of aborting, so that the caller can note it and take another seed. */
#include <errno.h>
#include <igraph/igraph.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int fail(const char* what, const char* item) {
  fprintf(stderr, "igraph_sir_driver: %s [%s]\n", what, item);
  return 1;
}

static int read_edges(const char* path, igraph_integer_t nodes, igraph_vector_int_t* edges) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return fail("cannot open edge file", path);
  char line[256];
  long lineno = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    ++lineno;
    if (line[0] == '#' || line[0] == '\n') continue;
    long long a = 0, b = 0;
    if (sscanf(line, "%lld %lld", &a, &b) != 2 || a < 0 || b < 0 || a >= nodes || b >= nodes) {
      fclose(f);
      fprintf(stderr, "igraph_sir_driver: file[%s] line[%ld] is not an edge of nodes 0..%lld\n", path, lineno,
              (long long)nodes - 1);
      return 1;
    }
    if (igraph_vector_int_push_back(edges, a) != IGRAPH_SUCCESS ||
        igraph_vector_int_push_back(edges, b) != IGRAPH_SUCCESS) {
      fclose(f);
      return fail("out of memory reading", path);
    }
  }
  fclose(f);
  return 0;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s EDGE_FILE NODES BETA GAMMA ROUNDS SEED\n", argv[0]);
    return 2;
  }
  const igraph_integer_t nodes = atoll(argv[2]);
  const double beta = atof(argv[3]);
  const double gamma = atof(argv[4]);
  const igraph_integer_t rounds = atoll(argv[5]);
  const unsigned long seed = strtoul(argv[6], NULL, 10);
  if (nodes <= 0 || rounds <= 0 || beta <= 0 || gamma <= 0)
    return fail("bad argument", "NODES BETA GAMMA ROUNDS");

  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, 0);
  if (read_edges(argv[1], nodes, &edges) != 0) return 1;
  igraph_t graph;
  if (igraph_create(&graph, &edges, nodes, IGRAPH_UNDIRECTED) != IGRAPH_SUCCESS)
    return fail("cannot build", argv[1]);
  igraph_vector_int_destroy(&edges);
  igraph_rng_seed(igraph_rng_default(), seed);
  igraph_set_error_handler(igraph_error_handler_printignore);

  igraph_vector_ptr_t result;
  igraph_vector_ptr_init(&result, 0);
  const double start = now();
  igraph_error_t err = igraph_sir(&graph, beta, gamma, rounds, &result);
  const double seconds = now() - start;
  if (err != IGRAPH_SUCCESS) {
    fail("igraph_sir failed on", argv[1]);
    return 3;
  }

  long long events = 0;
  double recovered = 0;
  for (igraph_integer_t i = 0; i < igraph_vector_ptr_size(&result); ++i) {
    igraph_sir_t* sir = (igraph_sir_t*)VECTOR(result)[i];
    const igraph_integer_t steps = igraph_vector_size(&sir->times);
    events += steps - 1;
    recovered += (double)VECTOR(sir->no_r)[steps - 1];
  }
  IGRAPH_VECTOR_PTR_SET_ITEM_DESTRUCTOR(&result, igraph_sir_destroy);
  igraph_vector_ptr_destroy_all(&result);
  igraph_destroy(&graph);
  printf("events %lld seconds %.6f rounds %lld mean_recovered %.3f\n", events, seconds, (long long)rounds,
         recovered / (double)rounds);
  return 0;
}
