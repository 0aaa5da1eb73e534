// Decode time of request bodies against their size, for the shapes that
// cost a parser more than their bytes: a flat object of distinct keys, a
// flat array, and objects nested in objects. Each line times the server's
// parser (json::parseFirst) and, for comparison, nlohmann's own DOM
// builder on the same ordered value type, which inserts each member with
// a linear search. Build and run with bench/json.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/json/json.h"

using namespace lumbra;

namespace {

std::string flatObject(size_t members) {
  std::string s = "{";
  for (size_t i = 0; i < members; i++) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

std::string flatArray(size_t items) {
  std::string s = "[";
  for (size_t i = 0; i < items; i++) s += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return s + "]";
}

// Objects of 8 members, nested 8 deep in rounds until the count is reached.
std::string nested(size_t members) {
  std::string s = "[";
  size_t made = 0;
  while (made < members) {
    if (made) s += ",";
    for (int d = 0; d < 8; d++) {
      s += "{";
      for (int m = 0; m < 7; m++) s += "\"m" + std::to_string(m) + "\":" + std::to_string(made + m) + ",";
      s += "\"next\":";
      made += 8;
    }
    s += "null";
    for (int d = 0; d < 8; d++) s += "}";
  }
  return s + "]";
}

double millis(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  std::printf("%-8s %9s %9s %12s %10s %14s\n", "shape", "members", "bytes", "server ms", "MiB/s", "dom-builder ms");
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
  } shapes[] = {{"object", flatObject}, {"array", flatArray}, {"nested", nested}};
  for (const Shape& sh : shapes) {
    for (size_t n : {5000, 20000, 40000, 80000, 185000}) {
      const std::string text = sh.make(n);
      const double ours = millis([&] { (void)json::parseFirst(text); }, 5);
      // The DOM builder is quadratic on wide objects: time it once there.
      const double dom = millis([&] { auto v = json::Ordered::parse(text, nullptr, false); (void)v; }, sh.name[0] == 'o' ? 1 : 5);
      std::printf("%-8s %9zu %9zu %12.2f %10.0f %14.2f\n", sh.name, n, text.size(), ours,
                  text.size() / 1048576.0 / (ours / 1000), dom);
    }
  }
}
