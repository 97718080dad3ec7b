#pragma once
// Theme-park footpath networks for tests: square grids of nodes.

#include <cmath>
#include <nlohmann/json.hpp>

namespace tarvolo::test {

inline constexpr double METRES_PER_DEG = 111194.92664455873;  // on the 6371 km sphere

// rows x cols nodes `step` metres apart from (lat0, lng0) north- and eastwards,
// each joined to its right and lower neighbours: {"nodes", "edges"}.
inline nlohmann::ordered_json park_grid_network(int rows, int cols, double lat0, double lng0,
                                                double step) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  nlohmann::ordered_json edges = nlohmann::ordered_json::array();
  const double dlat = step / METRES_PER_DEG;
  const double dlng = step / (METRES_PER_DEG * std::cos(lat0 * M_PI / 180.0));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      nodes.push_back({lat0 + r * dlat, lng0 + c * dlng});
      const int i = r * cols + c;
      if (c + 1 < cols) edges.push_back({i, i + 1});
      if (r + 1 < rows) edges.push_back({i, i + cols});
    }
  return {{"nodes", nodes}, {"edges", edges}};
}

}  // namespace tarvolo::test
