/*
 * Builds a one-node Ceph cluster out of child processes and hands its S3 endpoint to tests.
 * Cluster::start alternates one-shot commands, which make keys, maps and data directories, with
 * daemons that need them, in the order monitor, OSD, gateway; then it waits for HTTP and makes a
 * user and a bucket. A step that fails leaves its text in error_, which start joins with the log
 * tails before stopping what already runs. radosGateway keeps the cluster and its result in
 * statics, and GatewayPause freezes the gateway through the pid recorded there.
 */
#include "tests/support/radosgw.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/s3/client.h"
#include "tests/support/support.h"

namespace lumbra::test {

namespace fs = std::filesystem;

namespace {

// All of these must be found before anything is started; a missing one ends start with installed
// still false, which lets the caller skip instead of fail.
const char* const programs[] = {"ceph-authtool", "monmaptool", "ceph-mon", "ceph", "ceph-osd", "radosgw",
                                "radosgw-admin"};

// The sbin directories are added because daemons are often installed there while a user's PATH
// leaves them out. Empty PATH entries are passed over, and no match gives an empty string.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A random (version 4) UUID: byte 6 gets the high digit 4 and byte 8 the top bits 10, so 0xff
// would become 0x4f and 0xbf. The 32 hex digits are then cut 8-4-4-4-12.
std::string uuid() {
  std::string b = crypto::randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = crypto::hexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = s.find_first_not_of(" \n\r");
  return i == std::string::npos ? "" : s.substr(i);
}

// Keeps the end, where a daemon's last words are: 2000 bytes with a limit of 1500 give "..." and
// the last 1500.
std::string tail(const std::string& path, size_t bytes) {
  std::string all = readFile(path);
  if (all.size() > bytes) all = "..." + all.substr(all.size() - bytes);
  return all;
}

// A client of the gateway with its keys, path style.
Result<std::shared_ptr<s3::Client>> gatewayClient(const RadosGateway& gw,
                                                  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60)) {
  s3::Config cfg;
  cfg.endpoint = gw.endpoint;
  cfg.region = gw.region;
  // The endpoint is a bare IP address, which cannot carry the bucket as a subdomain, so the bucket
  // goes into the path.
  cfg.pathStyle = true;
  cfg.credentials = {gw.accessKey, gw.secretKey, ""};
  cfg.stallTimeout = stallTimeout;
  return s3::Client::make(cfg);
}

// The daemons and their directory.
class Cluster {
 public:
  ~Cluster() { stop(); }

  GatewayState start();

 private:
  // Runs a one-shot command; fails with its output when it does not exit 0.
  bool run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutMs = 60000);
  // Starts a daemon in the foreground as a child that dies with us.
  bool daemon(const std::string& name, const std::vector<std::string>& argv);
  bool alive(std::string* which);
  void stop();
  std::string logs() const;

  // The "ceph" directory inside the one mkdtemp made; empty while there is nothing to remove.
  std::string dir_;
  std::string conf_;
  // In start order, which stop walks backwards; a pid of -1 marks a child that has already been
  // reaped.
  std::vector<std::pair<std::string, pid_t>> children_;
  std::string error_;
};

bool Cluster::run(const std::vector<std::string>& argv, std::string* out, int timeoutMs) {
  std::vector<std::string> a = argv;
  a[0] = findProgram(a[0]);
  ProcessResult r = runProcess(a, {}, "", timeoutMs);
  if (r.exitCode != 0) {
    std::string cmd;
    for (const std::string& s : argv) cmd += (cmd.empty() ? "" : " ") + s;
    error_ = cmd + (r.timedOut ? ": timed out" : ": exit " + std::to_string(r.exitCode)) + "\n" + r.out + r.err;
    return false;
  }
  if (out) *out = r.out;
  return true;
}

// Linux ties the death signal set below to the thread that forks, not to the whole process, so
// this has to be called from a thread that outlives the daemons.
bool Cluster::daemon(const std::string& name, const std::vector<std::string>& argv) {
  std::vector<std::string> a = argv;
  a[0] = findProgram(a[0]);
  std::string outPath = dir_ + "/log/" + name + ".out";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // A test process that crashes or is killed takes its daemons along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no signal would ever come; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Descriptors inherited from the test would otherwise stay open in the daemon, and a socket or
    // pipe the test closes would not really close.
    for (int i = 3; i < 1024; i++) ::close(i);
    std::vector<char*> cargv;
    for (std::string& s : a) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // Success here means only that the fork worked. When execv fails the child exits with 127, which
  // alive reports later.
  children_.emplace_back(name, pid);
  return true;
}

// Reaps without blocking and reports one dead child per call. The number is the exit code, or the
// negated signal: -9 for a child ended by SIGKILL.
bool Cluster::alive(std::string* which) {
  for (auto& [name, pid] : children_) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      *which = name + " exited (" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) + ")";
      // Once reaped, the pid may be given to another process, so stop must not signal it.
      pid = -1;
      return false;
    }
  }
  return true;
}

void Cluster::stop() {
  // The gateway first, the monitor last, as the daemons depend.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    pid_t pid = it->second;
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    bool gone = false;
    // Each daemon gets 200 waits of 25 ms, about 5 seconds, to end by itself before SIGKILL.
    for (int i = 0; i < 200 && !gone; i++) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) gone = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    it->second = -1;
  }
  children_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    // The parent path is the mkdtemp directory itself. The error code form is used because stop
    // also runs from the destructor, where a throw would end the process.
    fs::remove_all(fs::path(dir_).parent_path(), ec);
    dir_.clear();
  }
}

// Reads both the log files Ceph writes and the captured output, which holds errors from before a
// log was opened. It has to run before stop, which deletes the files and clears children_.
std::string Cluster::logs() const {
  std::string out;
  for (const char* name : {"mon.a", "osd.0", "client.rgw.a"}) {
    std::string t = tail(dir_ + "/log/" + name + ".log", 1500);
    if (!t.empty()) out += "\n--- " + std::string(name) + ".log\n" + t;
  }
  for (const auto& [name, pid] : children_) {
    std::string t = tail(dir_ + "/log/" + name + ".out", 800);
    if (!t.empty()) out += "\n--- " + name + " output\n" + t;
  }
  return out;
}

GatewayState Cluster::start() {
  GatewayState st;
  for (const char* p : programs) {
    if (findProgram(p).empty()) {
      st.reason = std::string(p) + " is not installed";
      return st;
    }
  }
  st.installed = true;
  auto began = std::chrono::steady_clock::now();
  // The reason is put together before stop removes the logs. Since installed is already true by
  // now, the test fails rather than being skipped.
  auto failed = [&](const std::string& what) {
    st.reason = what + ": " + error_ + logs();
    stop();
    return st;
  };

  // mkdtemp replaces the X characters in place, so base names the real directory afterwards.
  std::string base = (fs::temp_directory_path() / "lumbra-rgw-XXXXXX").string();
  if (!::mkdtemp(base.data())) {
    st.reason = "mkdtemp failed";
    return st;
  }
  dir_ = base + "/ceph";
  for (const char* sub : {"", "/run", "/log", "/mon.a"}) fs::create_directories(dir_ + sub);
  conf_ = dir_ + "/ceph.conf";
  const std::string D = dir_;
  const std::string fsid = uuid();
  uint16_t monPort = freePort();
  // The monitor and the gateway each bind their own port, so the loop asks again while both calls
  // give the same one.
  uint16_t rgwPort = freePort();
  while (rgwPort == monPort) rgwPort = freePort();

  // With a single OSD a pool can have just one copy, hence size 1, and chooseleaf type 0 places
  // data by OSD instead of by host. At 8 placement groups a pool, the limit of 1000 leaves room
  // for 125 pools. Ceph itself expands $name, for example to mon.a.
  std::ofstream(conf_) << "[global]\n"
                       << "fsid = " << fsid << "\n"
                       << "mon host = v2:127.0.0.1:" << monPort << "/0\n"
                       << "mon initial members = a\n"
                       << "public network = 127.0.0.0/8\n"
                       << "keyring = " << D << "/keyring\n"
                       << "run dir = " << D << "/run\n"
                       << "admin socket = " << D << "/run/$name.asok\n"
                       << "pid file = " << D << "/run/$name.pid\n"
                       << "log file = " << D << "/log/$name.log\n"
                       << "ms bind ipv6 = false\n"
                       << "osd pool default size = 1\n"
                       << "osd pool default min size = 1\n"
                       << "osd pool default pg num = 8\n"
                       << "osd pool default pgp num = 8\n"
                       << "osd pool default pg autoscale mode = off\n"
                       << "mon allow pool size one = true\n"
                       << "mon max pg per osd = 1000\n"
                       << "mon warn on pool no redundancy = false\n"
                       // The monitor keeps a few megabytes here, but by default it
                       // refuses to start once the disk under it is 95% full, as a
                       // busy build machine's can be; the objects live in memory.
                       << "mon data avail crit = 0\n"
                       << "mon data avail warn = 0\n"
                       << "osd crush chooseleaf type = 0\n"
                       << "[mon.a]\n"
                       << "mon data = " << D << "/mon.a\n"
                       << "[osd]\n"
                       << "osd data = " << D << "/$name\n"
                       << "keyring = " << D << "/$name/keyring\n"
                       << "osd objectstore = memstore\n"
                       << "memstore device bytes = 2147483648\n"
                       << "[client.rgw.a]\n"
                       << "keyring = " << D << "/rgw.keyring\n"
                       << "rgw frontends = beast endpoint=127.0.0.1:" << rgwPort << "\n";

  const std::string C = conf_;
  // The chain stops at the first failure, so error_ describes that command. The order matters:
  // both keys go into one keyring, and --mkfs reads that keyring and the monitor map.
  if (!run({"ceph-authtool", "--create-keyring", D + "/keyring", "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"}) ||
      !run({"ceph-authtool", D + "/keyring", "--gen-key", "-n", "client.admin", "--cap", "mon", "allow *", "--cap",
            "osd", "allow *", "--cap", "mgr", "allow *"}) ||
      !run({"monmaptool", "--create", "--fsid", fsid, "--addv", "a", "[v2:127.0.0.1:" + std::to_string(monPort) + "]",
            D + "/monmap"}) ||
      !run({"ceph-mon", "-c", C, "--mkfs", "-i", "a", "--monmap", D + "/monmap", "--keyring", D + "/keyring"}))
    return failed("monitor set-up");
  if (!daemon("mon.a", {"ceph-mon", "-c", C, "-i", "a", "-f"})) return failed("monitor start");

  std::string osdUUID = uuid(), id;
  // Nothing waited for the monitor to come up, so the connect timeout covers its start. The
  // command prints the id of the new OSD, which names its directory and its key.
  if (!run({"ceph", "-c", C, "--connect-timeout", "60", "osd", "new", osdUUID}, &id)) return failed("osd new");
  id = trim(id);
  // --mkfs --mkkey writes the OSD's keyring into this directory, and the auth command then
  // registers it with the monitor; without that the daemon could not log in.
  fs::create_directories(D + "/osd." + id);
  if (!run({"ceph-osd", "-c", C, "-i", id, "--mkfs", "--mkkey", "--no-mon-config", "--osd-uuid", osdUUID}) ||
      !run({"ceph", "-c", C, "auth", "add", "osd." + id, "osd", "allow *", "mon", "allow profile osd", "mgr",
            "allow profile osd", "-i", D + "/osd." + id + "/keyring"}))
    return failed("osd set-up");
  if (!daemon("osd." + id, {"ceph-osd", "-c", C, "-i", id, "-f"})) return failed("osd start");

  std::string keyring;
  if (!run({"ceph", "-c", C, "auth", "get-or-create", "client.rgw.a", "mon", "allow rw", "osd", "allow rwx"}, &keyring))
    return failed("gateway key");
  // The configuration points the gateway at this file, so it must exist before the daemon starts.
  writeFile(D + "/rgw.keyring", keyring);
  if (!daemon("client.rgw.a", {"radosgw", "-c", C, "-n", "client.rgw.a", "-f"})) return failed("gateway start");
  const pid_t gatewayPid = children_.back().second;

  std::string endpoint = "http://127.0.0.1:" + std::to_string(rgwPort);
  bool up = false;
  // Any positive status will do, since this only shows that the gateway answers. A dead daemon
  // ends the wait at once; otherwise the pauses add up to 600 x 200 ms, two minutes, besides the
  // time of the probes.
  for (int i = 0; i < 600 && !up; i++) {
    std::string which;
    if (!alive(&which)) {
      error_ = which;
      return failed("gateway start");
    }
    HttpRequest probe;
    probe.url = endpoint + "/";
    probe.timeoutMs = 2000;
    if (http(probe).status > 0) up = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!up) {
    error_ = "no answer on " + endpoint + " after two minutes";
    return failed("gateway start");
  }

  // Static because the returned state points to it after start has ended.
  static RadosGateway gw;
  gw.endpoint = endpoint;
  // Seven bytes give 14 hex digits, 20 characters with the prefix. They are put in upper case
  // before the user is created, so both sides hold the same key.
  gw.accessKey = "LUMBRA" + crypto::hexLower(crypto::randomBytes(7));
  gw.secretKey = crypto::hexLower(crypto::randomBytes(20));
  gw.bucket = "lumbra-test";
  gw.pid = gatewayPid;
  for (char& c : gw.accessKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!run({"radosgw-admin", "-c", C, "-n", "client.admin", "user", "create", "--uid=test", "--display-name=test",
            "--access-key=" + gw.accessKey, "--secret=" + gw.secretKey}))
    return failed("gateway user");

  auto client = gatewayClient(gw);
  if (!client) {
    error_ = client.error().message();
    return failed("gateway client");
  }
  // The gateway may take a moment to see the new user.
  Result<void> made = fail("not tried");
  // Up to 50 tries 200 ms apart, some 10 seconds of pauses; the error of the last try is the one
  // reported.
  for (int i = 0; i < 50; i++) {
    made = (*client)->createBucket(http::BackgroundContext::instance(), gw.bucket);
    if (made) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!made) {
    error_ = made.error().message();
    return failed("bucket");
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::fprintf(stderr, "radosgw up on %s in %.1f s\n", gw.endpoint.c_str(), took.count() / 1000.0);
  // Set only here, so a non-null gateway means that the user and the bucket exist.
  st.gateway = &gw;
  return st;
}

}  // namespace

GatewayPause::GatewayPause(const RadosGateway& gw) : gw_(gw), pid_(gw.pid) {
  // The pid is checked first because kill with 0 would stop the test's own process group. After a
  // failed stop, 0 tells resume that there is nothing to continue.
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  EXPECT_GT(pid_, 0) << "the gateway could not be stopped";
}

void GatewayPause::resume() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  // Makes a second call return at once, as when the destructor follows an explicit resume.
  pid_ = 0;
  // A short stall timeout lets a stuck probe give up after 5 seconds instead of 60, so the loop
  // can try again.
  auto client = gatewayClient(gw_, std::chrono::milliseconds(5000));
  if (!client) return;
  for (int i = 0; i < 60; i++) {
    s3::StringSource probe("probe");
    // The probe object stays in the bucket, so a later listing without a prefix includes it.
    if ((*client)->putObject(http::BackgroundContext::instance(), gw_.bucket, "gateway-probe", probe, 5)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

bool gatewayRequired() { return inCI(); }

const GatewayState& radosGateway() {
  // Destroyed at exit, which stops the daemons and removes their directory.
  static Cluster cluster;
  // Must follow cluster, which its initializer uses.
  static GatewayState state = cluster.start();
  return state;
}

}  // namespace lumbra::test
