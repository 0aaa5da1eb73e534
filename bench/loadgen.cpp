// The load side of bench/bench.py: many HTTP/1.1 connections over loopback,
// driven by epoll so that the client is never the slower end.
//
//   loadgen rate  PORT PATH CONNS SECONDS [THREADS]
//       keep-alive GETs in a closed loop on CONNS connections; prints
//       {"requests", "rps", "p50_ms", "p99_ms", "errors"}
//   loadgen idle  PORT PATH CONNS PROBES PIDS
//       opens CONNS connections, one GET on each, and holds them idle;
//       then PROBES GETs, each on a new connection, one after another;
//       prints the probes' latency and the server's RSS (the VmRSS of the
//       comma-separated PIDS, summed)
//   loadgen burst PORT PATH CONNS
//       opens CONNS new connections at once, one GET on each, while GETs
//       on new connections probe one after another until the burst is
//       answered; prints the probes' latency and the burst's duration
//   loadgen fetch PORT PATH CONNS FILE [THREADS]
//       CONNS connections, opened first, then one GET on each at once;
//       every body is compared byte for byte with FILE. Prints the time
//       from the first request to the last byte and the failures.
//
// Built by bench/run.sh with the system compiler; not part of the build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in target(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int connectTo(int port, bool nonBlocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = target(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The Content-Length of the header that ends at end (the "\r\n\r\n"); 0
// without one.
size_t contentLength(const std::string& buf, size_t end) {
  size_t len = 0;
  for (size_t pos = buf.find("\r\n") + 2; pos < end;) {
    size_t e = buf.find("\r\n", pos);
    if (strncasecmp(buf.data() + pos, "content-length:", 15) == 0) len = std::strtoull(buf.data() + pos + 15, nullptr, 10);
    pos = e + 2;
  }
  return len;
}

// Bytes of the first complete response at the front of buf, 0 if none yet.
size_t responseLength(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t len = contentLength(buf, end);
  return buf.size() >= end + 4 + len ? end + 4 + len : 0;
}

std::string request(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n"; }

// One blocking GET on a new connection; milliseconds, or -1 on failure.
double probeOnce(int port, const std::string& path) {
  auto t0 = Clock::now();
  int fd = connectTo(port, false);
  if (fd < 0) return -1;
  std::string req = request(path), buf;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  char tmp[4096];
  while (responseLength(buf) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) break;
    buf.append(tmp, static_cast<size_t>(r));
  }
  close(fd);
  if (responseLength(buf) == 0 || buf.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Conn {
  int fd = -1;
  std::string in;
  size_t sent = 0;
  Clock::time_point start;
  bool connected = false;
};

// Drives conns on one epoll until stop; every response answered by the
// next request. Latencies in ms into lat.
void closedLoop(int port, const std::string& path, int conns, std::atomic<bool>& stop, std::vector<double>& lat,
                long& errors) {
  const std::string req = request(path);
  int ep = epoll_create1(0);
  std::vector<Conn> cs(static_cast<size_t>(conns));
  auto begin = [&](Conn& c) {
    c.start = Clock::now();
    ssize_t w = send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
    return w == static_cast<ssize_t>(req.size());
  };
  for (size_t i = 0; i < cs.size(); i++) {
    cs[i].fd = connectTo(port, false);
    if (cs[i].fd < 0) {
      ++errors;
      continue;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
  }
  for (auto& c : cs) {
    if (c.fd >= 0 && !begin(c)) ++errors;
  }
  epoll_event evs[512];
  char tmp[16384];
  while (!stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, evs, 512, 100);
    for (int k = 0; k < n; k++) {
      Conn& c = cs[evs[k].data.u64];
      ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
      if (r <= 0) {
        ++errors;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = connectTo(port, false);
        c.in.clear();
        if (c.fd < 0) continue;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = evs[k].data.u64;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
        begin(c);
        continue;
      }
      c.in.append(tmp, static_cast<size_t>(r));
      size_t len;
      while ((len = responseLength(c.in)) > 0) {
        if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++errors;
        c.in.erase(0, len);
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.start).count());
        if (!begin(c)) ++errors;
      }
    }
  }
  for (auto& c : cs) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
}

int rate(int port, const std::string& path, int conns, double seconds, int threads) {
  threads = std::max(1, std::min(threads, conns));
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lats(static_cast<size_t>(threads));
  std::vector<long> errs(static_cast<size_t>(threads), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    int mine = conns / threads + (t < conns % threads ? 1 : 0);
    ts.emplace_back([&, t, mine] { closedLoop(port, path, mine, stop, lats[static_cast<size_t>(t)], errs[static_cast<size_t>(t)]); });
  }
  // A short warm-up, then the measured span.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t skip[256] = {0};
  for (int t = 0; t < threads && t < 256; t++) skip[t] = lats[static_cast<size_t>(t)].size();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  double span = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& th : ts) th.join();
  std::vector<double> all;
  long errors = 0;
  for (int t = 0; t < threads; t++) {
    auto& l = lats[static_cast<size_t>(t)];
    size_t from = t < 256 ? std::min(skip[t], l.size()) : 0;
    all.insert(all.end(), l.begin() + static_cast<long>(from), l.end());
    errors += errs[static_cast<size_t>(t)];
  }
  double n = static_cast<double>(all.size());
  std::printf("{\"requests\": %zu, \"rps\": %.0f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"errors\": %ld}\n", all.size(),
              n / span, pct(all, 0.5), pct(all, 0.99), errors);
  return 0;
}

// The summed VmRSS of the processes in a comma-separated list.
long rssKiB(const std::string& pids) {
  long sum = 0;
  size_t pos = 0;
  while (pos < pids.size()) {
    size_t comma = pids.find(',', pos);
    if (comma == std::string::npos) comma = pids.size();
    std::ifstream f("/proc/" + pids.substr(pos, comma - pos) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) sum += std::atol(line.c_str() + 6);
    }
    pos = comma + 1;
  }
  return sum;
}

// Opens n connections at once, one GET on each; returns their descriptors
// once every one is answered (or failed), and the failures.
std::vector<int> openMany(int port, const std::string& path, int n, long& failures) {
  const std::string req = request(path);
  int ep = epoll_create1(0);
  std::vector<Conn> cs(static_cast<size_t>(n));
  for (size_t i = 0; i < cs.size(); i++) {
    cs[i].fd = connectTo(port, true);
    if (cs[i].fd < 0) {
      ++failures;
      continue;
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
  }
  long pending = n - failures;
  epoll_event evs[512];
  char tmp[16384];
  auto giveUp = Clock::now() + std::chrono::seconds(120);
  while (pending > 0 && Clock::now() < giveUp) {
    int k = epoll_wait(ep, evs, 512, 1000);
    for (int j = 0; j < k; j++) {
      Conn& c = cs[evs[j].data.u64];
      if (c.fd < 0) continue;
      auto drop = [&] {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        ++failures;
        --pending;
      };
      if (!c.connected) {
        if (evs[j].events & (EPOLLERR | EPOLLHUP)) {
          drop();
          continue;
        }
        c.connected = true;
        if (send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          drop();
          continue;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = evs[j].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        continue;
      }
      ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
      if (r <= 0) {
        drop();
        continue;
      }
      c.in.append(tmp, static_cast<size_t>(r));
      if (responseLength(c.in) > 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++failures;
        c.in.clear();
        c.in.shrink_to_fit();
        --pending;
      }
    }
  }
  failures += pending;
  close(ep);
  std::vector<int> fds;
  for (auto& c : cs) {
    if (c.fd >= 0) fds.push_back(c.fd);
  }
  return fds;
}

void printProbes(std::vector<double>& lat, long failed, const char* extra) {
  std::printf("{\"probes\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, \"probe_errors\": %ld%s}\n",
              lat.size(), pct(lat, 0.5), pct(lat, 0.99), lat.empty() ? -1.0 : lat.back(), failed, extra);
}

int idle(int port, const std::string& path, int conns, int probes, const std::string& pid) {
  long failures = 0;
  std::vector<int> fds = openMany(port, path, conns, failures);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss = rssKiB(pid);
  std::vector<double> lat;
  long failed = 0;
  for (int i = 0; i < probes; i++) {
    double ms = probeOnce(port, path);
    if (ms < 0) {
      ++failed;
    } else {
      lat.push_back(ms);
    }
  }
  // Still held at the end: how many the server kept.
  long open = 0;
  for (int fd : fds) {
    char b;
    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    close(fd);
  }
  std::sort(lat.begin(), lat.end());
  char extra[160];
  std::snprintf(extra, sizeof extra, ", \"held\": %ld, \"open_failures\": %ld, \"rss_kib\": %ld", open, failures, rss);
  printProbes(lat, failed, extra);
  return 0;
}

int burst(int port, const std::string& path, int conns) {
  std::atomic<bool> done{false};
  std::vector<double> lat;
  long failed = 0;
  std::thread prober([&] {
    while (!done.load()) {
      double ms = probeOnce(port, path);
      if (ms < 0) {
        ++failed;
      } else {
        lat.push_back(ms);
      }
    }
  });
  // The probes run first for a moment, then the burst comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  long failures = 0;
  std::vector<int> fds = openMany(port, path, conns, failures);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done.store(true);
  prober.join();
  for (int fd : fds) close(fd);
  std::sort(lat.begin(), lat.end());
  char extra[160];
  std::snprintf(extra, sizeof extra, ", \"burst_s\": %.3f, \"burst_failures\": %ld", secs, failures);
  printProbes(lat, failed, extra);
  return 0;
}

// One connection of fetch: its socket, where its answer stands, and how.
struct Fetch {
  int fd = -1;
  std::string head;     // the header, until its end is seen
  size_t bodyAt = 0;    // body bytes received and checked
  size_t length = 0;    // the answer's Content-Length
  bool inBody = false;
  bool done = false;
  bool failed = false;
};

int fetch(int port, const std::string& path, int conns, const std::string& file, int threads) {
  std::ifstream in(file, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (want.empty()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  std::vector<Fetch> fs(static_cast<size_t>(conns));
  for (auto& f : fs) {
    f.fd = connectTo(port, false);
    if (f.fd < 0) f.failed = f.done = true;
  }
  const std::string req = request(path);
  std::atomic<long> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      int ep = epoll_create1(0);
      int mine = 0;
      for (size_t i = static_cast<size_t>(t); i < fs.size(); i += static_cast<size_t>(threads)) {
        Fetch& f = fs[i];
        if (f.done) continue;
        if (send(f.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          f.failed = f.done = true;
          continue;
        }
        fcntl(f.fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &f;
        epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev);
        mine++;
      }
      std::vector<char> buf(1 << 20);
      epoll_event evs[64];
      while (mine > 0) {
        int n = epoll_wait(ep, evs, 64, 30000);
        if (n <= 0) break;
        for (int i = 0; i < n; i++) {
          Fetch& f = *static_cast<Fetch*>(evs[i].data.ptr);
          for (;;) {
            ssize_t r = recv(f.fd, buf.data(), buf.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (r <= 0) {
              f.failed = f.done = true;
              break;
            }
            const char* p = buf.data();
            size_t left = static_cast<size_t>(r);
            if (!f.inBody) {
              f.head.append(p, left);
              size_t end = f.head.find("\r\n\r\n");
              if (end == std::string::npos) continue;
              if (f.head.compare(0, 12, "HTTP/1.1 200") != 0) {
                f.failed = f.done = true;
                break;
              }
              f.length = contentLength(f.head, end);
              std::string rest = f.head.substr(end + 4);
              f.inBody = true;
              if (f.length != want.size() || rest.size() > want.size() ||
                  std::memcmp(rest.data(), want.data(), rest.size()) != 0) {
                f.failed = f.done = true;
                break;
              }
              f.bodyAt = rest.size();
            } else {
              if (f.bodyAt + left > want.size() || std::memcmp(p, want.data() + f.bodyAt, left) != 0) {
                f.failed = f.done = true;
                break;
              }
              f.bodyAt += left;
            }
            if (f.bodyAt == want.size()) {
              f.done = true;
              break;
            }
          }
          if (f.done) {
            epoll_ctl(ep, EPOLL_CTL_DEL, f.fd, nullptr);
            mine--;
          }
        }
      }
      close(ep);
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& f : fs) {
    if (f.failed || !f.done) failures++;
    if (f.fd >= 0) close(f.fd);
  }
  std::printf("{\"seconds\": %.6f, \"mib_s\": %.1f, \"failures\": %ld}\n", secs,
              static_cast<double>(conns) * static_cast<double>(want.size()) / (1 << 20) / secs, failures.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: loadgen rate|idle|burst|fetch PORT PATH CONNS ...\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  std::string path = argv[3];
  int conns = std::atoi(argv[4]);
  if (mode == "rate" && argc >= 6) return rate(port, path, conns, std::atof(argv[5]), argc >= 7 ? std::atoi(argv[6]) : 4);
  if (mode == "idle" && argc >= 7) return idle(port, path, conns, std::atoi(argv[5]), argv[6]);
  if (mode == "burst") return burst(port, path, conns);
  if (mode == "fetch" && argc >= 6) return fetch(port, path, conns, argv[5], argc >= 7 ? std::atoi(argv[6]) : 4);
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
