// Builds the four model records directly, as the input stages would leave
// them, so that the engine can be tested without the configuration and
// network readers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model.h"
#include "nrm.h"

struct TestEdge {
  uint32_t src;
  uint32_t dst;
  double weight;
};

struct TestModel {
  Graph graph;
  TransParam trans;
  NodeStatus status;
  SimParam sim;
};

// The shape of a model; edges, rates and statuses are added afterwards and
// `finish_model` stores them as the loader would.
struct ModelShape {
  uint32_t node_begin = 0;
  uint32_t node_end = 0;
  uint64_t status_begin = 0;
  uint64_t comp_num = 1;
  uint64_t layer_num = 1;
  bool weighted = false;
  bool directed = false;
};

struct ModelBuilder {
  ModelShape shape;
  std::vector<std::vector<TestEdge>> edges;  // per layer, as in the edge files
  std::vector<uint64_t> statuses;            // by node id
  std::vector<uint64_t> inducer;
  // [from][to] rates, indexed by compartment - status_begin.
  std::vector<std::vector<double>> nodal;
  std::vector<std::vector<std::vector<double>>> edged;
  // [layer][compartment - status_begin]; empty: the inducer list decides.
  std::vector<std::vector<double>> infectiousness;
  // By node id; empty: no node factors.
  std::vector<double> susceptibility;
  std::vector<double> infectivity;

  explicit ModelBuilder(const ModelShape& s)
      : shape(s),
        edges(s.layer_num),
        statuses(s.node_end, s.status_begin),
        inducer(s.layer_num, s.status_begin),
        nodal(s.comp_num, std::vector<double>(s.comp_num, 0.0)),
        edged(s.layer_num, nodal) {}

  ModelBuilder& edge(uint64_t layer, uint32_t src, uint32_t dst, double weight = 1.0) {
    edges[layer].push_back({src, dst, weight});
    return *this;
  }
  ModelBuilder& nodal_rate(uint64_t from, uint64_t to, double r) {
    nodal[from - shape.status_begin][to - shape.status_begin] = r;
    return *this;
  }
  ModelBuilder& edged_rate(uint64_t layer, uint64_t from, uint64_t to, double r) {
    edged[layer][from - shape.status_begin][to - shape.status_begin] = r;
    return *this;
  }
  ModelBuilder& set_inducer(uint64_t layer, uint64_t compartment) {
    inducer[layer] = compartment;
    return *this;
  }
  ModelBuilder& set_status(uint32_t node, uint64_t compartment) {
    statuses[node] = compartment;
    return *this;
  }
};

inline RateMatrix make_rate_matrix(const ModelShape& s, const std::vector<std::vector<double>>& rates) {
  const uint64_t B = s.status_begin, M = s.comp_num;
  RateMatrix m;
  m.init(B, B + M);
  for (uint64_t a = 0; a < M; ++a) {
    m.alloc_row(B + a);
    double total = 0;
    for (uint64_t b = 0; b < M; ++b) {
      m[B + a][B + b] = rates[a][b];
      total += rates[a][b];
    }
    m[B + a][B + M] = total;
  }
  return m;
}

// The records as the input stages leave them: for an undirected network
// the file's edges first, then the same edges reversed.
inline void finish_model(const ModelBuilder& b, TestModel& m) {
  const ModelShape& s = b.shape;
  Graph& g = m.graph;
  g.node_begin = s.node_begin;
  g.node_end = s.node_end;
  g.node_num = s.node_end - s.node_begin;
  g.weighted = s.weighted ? 1 : 0;
  g.directed = s.directed ? 1 : 0;
  g.layer_num = s.layer_num;
  g.edge_num.assign(s.layer_num, 0);
  if (s.weighted)
    g.wedges.resize(s.layer_num);
  else
    g.edges.resize(s.layer_num);
  for (uint64_t k = 0; k < s.layer_num; ++k) {
    std::vector<TestEdge> stored = b.edges[k];
    if (!s.directed)
      for (const TestEdge& e : b.edges[k]) stored.push_back({e.dst, e.src, e.weight});
    g.edge_num[k] = stored.size();
    if (s.weighted) {
      g.wedges[k] = alloc_array<WeightedEdge>(stored.size());
      for (size_t j = 0; j < stored.size(); ++j)
        g.wedges[k][j] = {stored[j].src, stored[j].dst, stored[j].weight};
    } else {
      g.edges[k] = alloc_array<Edge>(stored.size());
      for (size_t j = 0; j < stored.size(); ++j) g.edges[k][j] = {stored[j].src, stored[j].dst};
    }
  }

  TransParam& t = m.trans;
  t.comp_num = s.comp_num;
  t.layer_num = s.layer_num;
  t.status_begin = s.status_begin;
  t.nodal = make_rate_matrix(s, b.nodal);
  t.edged.clear();
  for (uint64_t k = 0; k < s.layer_num; ++k) t.edged.push_back(make_rate_matrix(s, b.edged[k]));
  t.inducer = b.inducer;
  t.infectiousness.clear();
  for (const std::vector<double>& row : b.infectiousness)
    t.infectiousness.insert(t.infectiousness.end(), row.begin(), row.end());
  t.susceptibility = b.susceptibility;
  t.infectivity = b.infectivity;

  NodeStatus& st = m.status;
  st.comp_num = s.comp_num;
  st.status_begin = s.status_begin;
  st.node_begin = s.node_begin;
  st.node_end = s.node_end;
  st.status = alloc_zeroed<uint64_t>(s.node_end);
  st.population = alloc_zeroed<uint32_t>(s.status_begin + s.comp_num);
  for (uint32_t v = s.node_begin; v < s.node_end; ++v) {
    st.status[v] = b.statuses[v];
    ++st.population[b.statuses[v]];
  }
}

// A scratch result path, removed with the object.
class ScratchPath {
 public:
  ScratchPath() {
    char name[] = "/tmp/dazov_nrm_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~ScratchPath() { unlink(path_.c_str()); }
  ScratchPath(const ScratchPath&) = delete;
  ScratchPath& operator=(const ScratchPath&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}
