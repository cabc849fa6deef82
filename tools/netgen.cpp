// netgen: writes a random network as an edge file for dazov_nrm and prints
// the matching [NETWORK_INFO] section on standard output.
//
// Models: Erdős–Rényi G(n, m) (edge count or mean degree), Barabási–Albert
// (m edges per new node) and the ring lattice (k neighbours on each side).
// The same options and seed give the same file, byte for byte, with any
// compiler: the program's own generator (rng.h) draws every number.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nrm_writer.h"
#include "rng.h"

namespace {

// The largest id a network may use: the program stores the largest id + 1
// in 32 bits.
constexpr uint64_t MAX_NODE_ID = 4294967294ULL;

// Streams of the one seed: the weights come from a stream of their own, so
// that a weighted file has the same edges as the unweighted one.
constexpr uint64_t STREAM_STRUCTURE = 0x6e6574;
constexpr uint64_t STREAM_WEIGHTS = 0x776774;

const char USAGE[] =
    "usage: netgen --model er|ba|ring --nodes N --out FILE [options]\n"
    "\n"
    "Writes a random network as an edge file (\"src dst\" or \"src dst weight\" per line)\n"
    "and prints the matching [NETWORK_INFO] section on standard output.\n"
    "\n"
    "models:\n"
    "  er    Erdos-Renyi G(n, m): --edges M, or --mean-degree D (M = round(N*D/2),\n"
    "        or round(N*D) with --directed). No self-loops and no repeated pair\n"
    "        ({u,v} once; with --directed each ordered pair once) unless --multigraph.\n"
    "  ba    Barabasi-Albert: --m M edges from every new node to distinct older\n"
    "        nodes chosen in proportion to their degree, grown from a complete\n"
    "        graph on the first M+1 nodes. N > M >= 1.\n"
    "  ring  ring lattice: every node linked to its --k K next nodes around the\n"
    "        ring, N*K edges \"i i+j\" (j = 1..K, mod N). N > 2K, K >= 1.\n"
    "\n"
    "options:\n"
    "  --nodes N           number of nodes, ids FIRST .. FIRST+N-1\n"
    "  --out FILE          edge file to write (emptied first)\n"
    "  --seed S            seed of the random generator (default 1)\n"
    "  --first-id FIRST    smallest node id (default 0); FIRST+N-1 <= 4294967294\n"
    "  --weighted          add a third column, a weight uniform in (MIN, MAX)\n"
    "  --weight-min MIN    smallest weight (default 0)\n"
    "  --weight-max MAX    largest weight (default 1)\n"
    "  --directed          er: draw ordered pairs, mean degree counts out-edges\n"
    "  --multigraph        er: draw every edge independently, self-loops and\n"
    "                      repeated pairs allowed\n"
    "  --help              this text\n";

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "netgen: %s\n(netgen --help shows the options)\n", message.c_str());
  exit(1);
}

enum class Model { NONE, ER, BA, RING };

struct Options {
  Model model = Model::NONE;
  std::string model_name;
  uint64_t nodes = 0;
  bool has_nodes = false;
  uint64_t edges = 0;
  bool has_edges = false;
  double mean_degree = 0;
  bool has_mean_degree = false;
  uint64_t m = 0;
  bool has_m = false;
  uint64_t k = 0;
  bool has_k = false;
  uint64_t seed = 1;
  uint64_t first_id = 0;
  bool weighted = false;
  double weight_min = 0;
  double weight_max = 1;
  bool has_weight_range = false;
  bool directed = false;
  bool multigraph = false;
  std::string out;
};

uint64_t parse_count(const char* option, const char* text) {
  uint64_t v = 0;
  const char* end = text + strlen(text);
  const auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end || *text == '\0')
    fail(std::string("option ") + option + " needs a non-negative integer, got [" + text + "]");
  return v;
}

double parse_real(const char* option, const char* text) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !std::isfinite(v))
    fail(std::string("option ") + option + " needs a finite number, got [" + text + "]");
  return v;
}

Model parse_model(const char* text) {
  const std::string_view name(text);
  if (name == "er") return Model::ER;
  if (name == "ba") return Model::BA;
  if (name == "ring") return Model::RING;
  fail(std::string("unknown model [") + text + "]; the models are er, ba and ring");
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      fputs(USAGE, stdout);
      exit(0);
    }
    if (arg == "--weighted") {
      o.weighted = true;
      continue;
    }
    if (arg == "--directed") {
      o.directed = true;
      continue;
    }
    if (arg == "--multigraph") {
      o.multigraph = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") fail("unexpected argument [" + std::string(arg) + "]");
    if (i + 1 >= argc) fail("option " + std::string(arg) + " needs a value");
    const char* value = argv[++i];
    if (arg == "--model") {
      o.model = parse_model(value);
      o.model_name = value;
    } else if (arg == "--nodes") {
      o.nodes = parse_count(argv[i - 1], value);
      o.has_nodes = true;
    } else if (arg == "--edges") {
      o.edges = parse_count(argv[i - 1], value);
      o.has_edges = true;
    } else if (arg == "--mean-degree") {
      o.mean_degree = parse_real(argv[i - 1], value);
      o.has_mean_degree = true;
    } else if (arg == "--m") {
      o.m = parse_count(argv[i - 1], value);
      o.has_m = true;
    } else if (arg == "--k") {
      o.k = parse_count(argv[i - 1], value);
      o.has_k = true;
    } else if (arg == "--seed")
      o.seed = parse_count(argv[i - 1], value);
    else if (arg == "--first-id")
      o.first_id = parse_count(argv[i - 1], value);
    else if (arg == "--weight-min") {
      o.weight_min = parse_real(argv[i - 1], value);
      o.has_weight_range = true;
    } else if (arg == "--weight-max") {
      o.weight_max = parse_real(argv[i - 1], value);
      o.has_weight_range = true;
    } else if (arg == "--out")
      o.out = value;
    else
      fail("unknown option [" + std::string(arg) + "]");
  }
  return o;
}

// Unordered pairs of distinct nodes, or ordered ones for a directed network.
uint64_t pair_count(uint64_t n, bool directed) {
  const uint64_t pairs = n * (n - 1);  // n <= 2^32 - 1, so no overflow
  return directed ? pairs : pairs / 2;
}

void check_er(Options& o) {
  if (o.has_m || o.has_k) fail("options --m and --k do not apply to the er model");
  if (o.has_edges == o.has_mean_degree) fail("the er model needs exactly one of --edges and --mean-degree");
  if (o.has_mean_degree) {
    if (o.mean_degree < 0) fail("option --mean-degree must not be negative");
    const double per_node = o.directed ? o.mean_degree : o.mean_degree / 2;
    const double edges = std::round(static_cast<double>(o.nodes) * per_node);
    if (edges >= 1.8e19) fail("option --mean-degree asks for too many edges");
    o.edges = static_cast<uint64_t>(edges);
  }
  if (o.edges == 0) fail("the network would have no edge; the simulator needs at least one");
  if (o.multigraph) return;
  if (o.nodes < 2) fail("the er model needs at least 2 nodes");
  const uint64_t pairs = pair_count(o.nodes, o.directed);
  if (o.edges > pairs)
    fail("[" + std::to_string(o.edges) + "] edges do not fit among " + std::to_string(o.nodes) +
         " nodes without repeats; at most [" + std::to_string(pairs) + "] (or use --multigraph)");
}

void check_ba(const Options& o) {
  if (o.has_edges || o.has_mean_degree || o.has_k)
    fail("options --edges, --mean-degree and --k do not apply to the ba model");
  if (!o.has_m) fail("the ba model needs --m");
  if (o.m < 1) fail("option --m must be at least 1");
  if (o.nodes <= o.m) fail("the ba model needs more nodes than --m");
}

void check_ring(const Options& o) {
  if (o.has_edges || o.has_mean_degree || o.has_m)
    fail("options --edges, --mean-degree and --m do not apply to the ring model");
  if (!o.has_k) fail("the ring model needs --k");
  if (o.k < 1) fail("option --k must be at least 1");
  if (o.nodes <= 2 * o.k) fail("the ring model needs more than 2*K nodes, or an edge would repeat");
}

void check_options(Options& o) {
  if (o.model == Model::NONE) fail("option --model is required (er, ba or ring)");
  if (!o.has_nodes) fail("option --nodes is required");
  if (o.out.empty()) fail("option --out is required");
  if (o.nodes < 1) fail("option --nodes must be at least 1");
  if (o.first_id > MAX_NODE_ID || o.nodes - 1 > MAX_NODE_ID - o.first_id)
    fail("node ids " + std::to_string(o.first_id) + " .. " + std::to_string(o.first_id) + "+" +
         std::to_string(o.nodes) + "-1 exceed the largest id 4294967294");
  if ((o.directed || o.multigraph) && o.model != Model::ER)
    fail("options --directed and --multigraph apply to the er model only");
  if (o.has_weight_range && !o.weighted) fail("options --weight-min and --weight-max need --weighted");
  if (o.weight_min > o.weight_max) fail("option --weight-min is above --weight-max");
  switch (o.model) {
    case Model::ER: check_er(o); break;
    case Model::BA: check_ba(o); break;
    case Model::RING: check_ring(o); break;
    case Model::NONE: break;
  }
}

// Writes the edges and keeps the facts the [NETWORK_INFO] section needs.
struct EdgeSink {
  ResultWriter writer;
  Rng weights;
  const Options* options = nullptr;
  uint64_t count = 0;
  uint64_t smallest = UINT64_MAX;
  uint64_t largest = 0;
};

void put_weight(EdgeSink& s) {
  const Options& o = *s.options;
  const double w = o.weight_min + (o.weight_max - o.weight_min) * rng_uniform_open(s.weights);
  // The shortest text that reads back as the same double.
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, w);
  writer_put_char(s.writer, ' ');
  writer_put(s.writer, text, static_cast<size_t>(r.ptr - text));
}

// One edge between the node indices u and v (0 .. N-1).
void put_edge(EdgeSink& s, uint64_t u, uint64_t v) {
  const uint64_t src = s.options->first_id + u;
  const uint64_t dst = s.options->first_id + v;
  writer_put_u64(s.writer, src);
  writer_put_char(s.writer, ' ');
  writer_put_u64(s.writer, dst);
  if (s.options->weighted) put_weight(s);
  writer_put_char(s.writer, '\n');
  s.smallest = std::min({s.smallest, src, dst});
  s.largest = std::max({s.largest, src, dst});
  ++s.count;
}

// A pair of distinct nodes as one key u*N+v; an undirected pair is stored
// with u < v so that {u,v} and {v,u} are the same key.
uint64_t draw_pair_key(Rng& rng, uint64_t n, bool directed) {
  uint64_t u = rng_below(rng, n);
  uint64_t v = rng_below(rng, n - 1);
  if (v >= u) ++v;
  if (!directed && u > v) std::swap(u, v);
  return u * n + v;
}

// `count` distinct pair keys, sorted: draw, sort, drop repeats, and draw the
// shortfall again until none is left.
std::vector<uint64_t> draw_distinct_keys(Rng& rng, uint64_t n, bool directed, uint64_t count) {
  std::vector<uint64_t> keys;
  keys.reserve(count);
  std::vector<uint64_t> fresh;
  while (keys.size() < count) {
    fresh.clear();
    for (uint64_t i = keys.size(); i < count; ++i) fresh.push_back(draw_pair_key(rng, n, directed));
    std::sort(fresh.begin(), fresh.end());
    const size_t old_size = keys.size();
    keys.insert(keys.end(), fresh.begin(), fresh.end());
    std::inplace_merge(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(old_size), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

void generate_er_multigraph(const Options& o, Rng& rng, EdgeSink& sink) {
  for (uint64_t i = 0; i < o.edges; ++i) {
    const uint64_t u = rng_below(rng, o.nodes);
    put_edge(sink, u, rng_below(rng, o.nodes));
  }
}

// Every pair key in increasing order except the sorted `excluded` ones.
void put_all_pairs_except(const Options& o, const std::vector<uint64_t>& excluded, EdgeSink& sink) {
  size_t next = 0;
  for (uint64_t u = 0; u < o.nodes; ++u) {
    for (uint64_t v = o.directed ? 0 : u + 1; v < o.nodes; ++v) {
      if (u == v) continue;
      if (next < excluded.size() && excluded[next] == u * o.nodes + v) {
        ++next;
        continue;
      }
      put_edge(sink, u, v);
    }
  }
}

// G(n, m): m pairs drawn uniformly without repeats, written in key order
// (sorted by source). Beyond half of all pairs the pairs left out are drawn
// instead, so that the drawing never waits on the last few free pairs.
void generate_er(const Options& o, Rng& rng, EdgeSink& sink) {
  if (o.multigraph) return generate_er_multigraph(o, rng, sink);
  const uint64_t pairs = pair_count(o.nodes, o.directed);
  if (o.edges > pairs / 2) {
    put_all_pairs_except(o, draw_distinct_keys(rng, o.nodes, o.directed, pairs - o.edges), sink);
    return;
  }
  for (uint64_t key : draw_distinct_keys(rng, o.nodes, o.directed, o.edges))
    put_edge(sink, key / o.nodes, key % o.nodes);
}

// Preferential attachment through the list of edge ends: a node appears in
// it once per edge it has, so a uniform pick from the list picks a node in
// proportion to its degree.
void generate_ba(const Options& o, Rng& rng, EdgeSink& sink) {
  const uint64_t m = o.m;
  std::vector<uint32_t> ends;
  ends.reserve(static_cast<size_t>(m * (m + 1) + 2 * m * (o.nodes - m - 1)));
  for (uint64_t u = 0; u <= m; ++u) {
    for (uint64_t v = u + 1; v <= m; ++v) {
      put_edge(sink, u, v);
      ends.push_back(static_cast<uint32_t>(u));
      ends.push_back(static_cast<uint32_t>(v));
    }
  }
  std::vector<uint32_t> targets;
  for (uint64_t t = m + 1; t < o.nodes; ++t) {
    targets.clear();
    while (targets.size() < m) {
      const uint32_t pick = ends[rng_below(rng, ends.size())];
      if (std::find(targets.begin(), targets.end(), pick) == targets.end()) targets.push_back(pick);
    }
    for (uint32_t target : targets) {
      put_edge(sink, t, target);
      ends.push_back(static_cast<uint32_t>(t));
      ends.push_back(target);
    }
  }
}

void generate_ring(const Options& o, EdgeSink& sink) {
  for (uint64_t i = 0; i < o.nodes; ++i)
    for (uint64_t j = 1; j <= o.k; ++j) put_edge(sink, i, (i + j) % o.nodes);
}

void print_network_info(const Options& o, const EdgeSink& sink) {
  printf("[NETWORK_INFO]\n");
  printf("# netgen --model %s, %llu nodes, seed %llu: %s\n", o.model_name.c_str(),
         static_cast<unsigned long long>(o.nodes), static_cast<unsigned long long>(o.seed), o.out.c_str());
  printf("# weighted\n%d\n", o.weighted ? 1 : 0);
  printf("# smallest and largest node id\n%llu %llu\n", static_cast<unsigned long long>(sink.smallest),
         static_cast<unsigned long long>(sink.largest));
  printf("# edges of the layer\n%llu\n", static_cast<unsigned long long>(sink.count));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    fputs(USAGE, stderr);
    return 1;
  }
  Options o = parse_options(argc, argv);
  check_options(o);

  EdgeSink sink;
  sink.options = &o;
  rng_seed(sink.weights, o.seed, STREAM_WEIGHTS);
  Rng rng;
  rng_seed(rng, o.seed, STREAM_STRUCTURE);
  if (!writer_open(sink.writer, o.out.c_str())) fail("cannot open [" + o.out + "] for writing");
  switch (o.model) {
    case Model::ER: generate_er(o, rng, sink); break;
    case Model::BA: generate_ba(o, rng, sink); break;
    case Model::RING: generate_ring(o, sink); break;
    case Model::NONE: break;
  }
  if (!writer_close(sink.writer)) fail("writing [" + o.out + "] failed (disk full?); the file is incomplete");
  print_network_info(o, sink);
  return 0;
}
